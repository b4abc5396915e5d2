#include "dos/dos.h"

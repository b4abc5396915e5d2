// Host errno values as the DOS error numbers that callers expect.
#include <cerrno>

#include "dos/dos.h"

// A plain switch on the value passed in, not on errno itself, so a caller can save errno before
// later calls change it; 0 stays 0.
int dos_error_from_errno(int err) {
    switch (err) {
    case 0:
        return 0;
    case ENOENT:
        return kDosErrFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return kDosErrPathNotFound;
    case EMFILE:
    case ENFILE:
        return kDosErrTooManyOpen;
    // A refused lock can also report EACCES, so dos_error_of_lock makes that a lock violation
    // before it would call here.
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY:
    case ENOTEMPTY:
        return kDosErrAccessDenied;
    case EBADF:
        return kDosErrInvalidHandle;
    case ENOMEM:
        return kDosErrNoMemory;
    case ENODEV:
    case ENXIO:
        return kDosErrInvalidDrive;
    case EROFS:
        return kDosErrWriteProtect;
    case EAGAIN:
    case EDEADLK:
        return kDosErrLockViolation;
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
        return kDosErrDiskFull;
    case EEXIST:
        return kDosErrFileExists;
    case EINVAL:
    case ENOSYS:
    case ENOLCK:
    case EOPNOTSUPP:
        return kDosErrInvalidFunction;
    // EIO ends here, so an injected read or write fault translates to a general failure.
    default:
        return kDosErrGeneralFailure;
    }
}

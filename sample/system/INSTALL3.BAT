@echo off
rem Stands in for the next installation stage of TOLVANE: it records
rem the arguments it was started with.
echo %1 %2 %3 %4> INSTALL3.ARG
echo Next installation stage: install3 %1 %2 %3 %4

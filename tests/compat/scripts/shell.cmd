@echo off
rem Shell features a batch file leans on: variables, arithmetic, loops,
rem subroutines, delayed expansion, redirection and exit codes.
setlocal enabledelayedexpansion
set name=compat
set /a total=0
for /l %%i in (1,1,10) do set /a total+=%%i
echo total=!total!
if "%name%"=="compat" (echo name matches) else (echo name differs)
call :square 12
echo square=%result%
if not exist made mkdir made
for %%f in (alpha beta gamma) do echo line %%f>>made\list.txt
type made\list.txt
set count=0
for /f "tokens=2" %%w in (made\list.txt) do set /a count+=1
echo words=!count!
copy made\list.txt made\copy.txt >nul
if exist made\copy.txt echo copied
find /c "line" made\list.txt
echo %1 %2
exit /b 3

:square
set /a result=%1*%1
goto :eof

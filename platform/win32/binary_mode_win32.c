/* Files are bytes on Windows too: the runtime's default mode for open() and fopen()
   without a mode letter is binary, so the UTF-16 logs and ini files are written and read
   exactly as on Linux (text mode would turn every 0x0A byte into 0x0D 0x0A). The start-up
   code hands this value to the C runtime; defined here, it replaces MinGW-w64's default
   (text). Linked into every program of the Windows build. */
#include <fcntl.h>

int _fmode = _O_BINARY;

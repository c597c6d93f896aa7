#pragma once
// The POSIX calls the shared tests make, on Windows (included ahead of every test source of
// the Windows build, see tests/windows/CMakeLists.txt):
// - mkdtemp: a new directory from the template's trailing XXXXXX, as on POSIX.
// - mkfifo, symlink: Windows has no FIFOs in the file system, and symbolic links need a
//   privilege the station's users lack: both fail with ENOSYS, and the cases that make
//   them are left out of the Windows run (scripts/real/wine.sh).
// - link: a second name for a file (CreateHardLink), as on POSIX.
#ifdef _WIN32
#ifdef __cplusplus
extern "C" {
#endif

char* mkdtemp(char* pattern);
int mkfifo(const char* path, unsigned mode);
int symlink(const char* target, const char* path);
int link(const char* target, const char* path);

#ifdef __cplusplus
}
#endif
#endif

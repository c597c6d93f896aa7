#pragma once
// uname() on Windows: the system's name and its version as "major.minor.build" in
// `release` (from the kernel's own version, which does not depend on the manifest).
#ifdef __cplusplus
extern "C" {
#endif

struct utsname {
    char sysname[65];
    char nodename[65];
    char release[65];
    char version[65];
    char machine[65];
};

int uname(struct utsname* name);

#ifdef __cplusplus
}
#endif

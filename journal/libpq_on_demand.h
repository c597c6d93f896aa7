#pragma once
// libpq is loaded the first time it is needed, not when the program starts: its chain of
// libraries (TLS, Kerberos, LDAP) costs every start of the window tens of milliseconds,
// while only a station that ships to a central server, or a summary run against one,
// ever uses it. journal/libpq_on_demand.cpp defines the libpq calls this folder makes;
// each loads the library on its first use and forwards to it.

#include <string>

namespace prov::journal {

// The library's file name, as the package's dependency installs it.
inline constexpr const char* kLibPqFile = "libpq.so.5";

// Loads libpq if it is not loaded yet. False with the reason when it cannot be loaded
// (then every libpq call fails as on a connection that cannot be made).
bool LibPqAvailable(std::string& reason);

}  // namespace prov::journal

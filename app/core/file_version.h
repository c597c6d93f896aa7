#pragma once
// The program's file version as four numbers (major, minor, build, revision): on Windows
// from the version resource of the running program, elsewhere the version compiled in.
namespace prov {

// False when there is no version to read (then `parts` is left as it was).
bool ReadProgramFileVersion(unsigned parts[4]);

}  // namespace prov

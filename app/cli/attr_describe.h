#pragma once
// One line naming a permanent attributes file by what it holds: its path, product id and
// public key fingerprint, with a warning when its version or key size is unexpected.

#include <string>

namespace prov {

std::string DescribeAttrFile(const std::string& path);

}  // namespace prov

#pragma once
// Text form of a hardware version as Python shows it: "VV.PP.MAJ.MIN", vendor and
// product in upper-case hexadecimal, revisions in zero-padded decimal.

#include <string>

#include <velmo/hw.h>

namespace velmo::py {

std::string hw_version_text(HwVersion const& version);

}  // namespace velmo::py

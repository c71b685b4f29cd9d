// The parsers behind the operating-system and root-volume classes of
// CWMISystemSource (operatingsystemsource.cpp defines those members): each
// takes a file's text, so tests feed literal, truncated and malformed files.
#pragma once

#include <map>
#include <string>

namespace vorn {

// KEY=VALUE pairs of an os-release text. Quoted values lose their quotes and
// backslash escapes; lines that do not parse (garbage, an unterminated quote
// of a truncated file) are skipped.
std::map<std::string, std::string> ParseOsRelease(const std::string& text);

// The version to report: VERSION_ID, replaced by the debian_version text when
// that is a numeric point release of it ("12" and "12.5" give "12.5").
std::string PreciseVersion(const std::string& versionId, const std::string& debianVersion);

// "64-bit" for a 64-bit machine name (x86_64, aarch64, s390x, ...), else "32-bit".
std::string ArchitectureText(const std::string& machine);

// The root file system's entry of a mountinfo text (the last one mounted on
// "/"): its "major:minor" and its source device. False when there is none.
bool FindRootMount(const std::string& mountinfo, std::string& majorMinor, std::string& source);

}  // namespace vorn

// Where the configuration program finds the files its forms load by name (the icon
// "Didovidu32.vav", the picture "Dozidododa.bmp", the help pages and the help map "vspcfg.chm"):
// the working directory first, as the program always did, then the installed data directory
// /usr/share/vsp, then the source tree's config/data, so that the program works when started
// from a desktop menu or straight from the build tree.
#pragma once

#include <string>
#include <vector>

// The folders searched, in order.
std::vector<std::string> DataDirectories();

// The path of the first `name` found in those folders; empty when there is none.
std::string FindDataFile(const std::string& name);

// The help folder "help" of the first data folder that has one, as a path with slashes; "help"
// (relative, and missing) when none has.
std::string HelpFolder();

#pragma once
// The library's texts by string-table id. The dialog side installs the table of the user's
// language; without one the id's number is given back.
#include <functional>
#include <string>

namespace vcdp {

void SetStringSource(std::function<std::string(int id)> source);
std::string LoadText(int id);

}  // namespace vcdp

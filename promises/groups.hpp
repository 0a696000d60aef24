// The promise tests, group by group: each group's file defines its table, main.cpp gathers them.
#pragma once

#include "promises/fixtures.hpp"

namespace promises {

TestTable output_tests();  // output.cpp: output the host can parse

}  // namespace promises

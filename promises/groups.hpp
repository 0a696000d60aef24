// The promise tests, group by group: each group's file defines its table, main.cpp gathers them.
#pragma once

#include "fixtures.hpp"

namespace promises {

TestTable output_tests();         // output.cpp: output the host can parse
TestTable isolation_tests();      // isolation.cpp: each message reaches only its agent
TestTable reregister_tests();     // reregister.cpp: a re-registered agent is found
TestTable host_document_tests();  // host_documents.cpp: any host document
TestTable body_tests();           // bodies.cpp: bodies whole and exact
TestTable bad_entry_tests();      // bad_entries.cpp: one bad entry costs only itself
TestTable data_root_tests();      // data_root.cpp: nothing outside the data root
TestTable concurrency_tests();    // concurrency.cpp: nothing lost beside a deliver
TestTable kill_tests();           // kills.cpp: nothing lost when a run is killed
TestTable timing_tests();         // timing.cpp: a hook that does not hold the prompt

}  // namespace promises

# Checks the documents against the tree: every file under docs/ is named in README.md, every path
# of the repository that README.md or a document under docs/ names exists, and every link between
# them leads to a file that exists and, where it names a section, to a heading of that file; and
# where there is a docs/layout.md, it names every file of the tree's rooms (see layout_omissions).
# SOURCE_DIR is the top of the tree.  Every fault found is named, then the script fails.
#   cmake -DSOURCE_DIR=. -P selftest/check_docs.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "SOURCE_DIR '${SOURCE_DIR}' is not a directory")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
set(faults "")

# The top-level directories whose paths the documents name; a path that starts with any other
# word (build/, .zel/, /tmp) is not the repository's.
set(rooms "\\.ci|bench|cmake|contract|docs|harness|kiv|promises|scripts|selftest|tests")

# The anchor a heading gets: lower case, punctuation dropped, spaces as hyphens.
function(heading_anchors out file)
  file(STRINGS "${file}" headings REGEX "^#+ ")
  set(anchors "")
  foreach(heading IN LISTS headings)
    string(REGEX REPLACE "^#+ +" "" anchor "${heading}")
    string(TOLOWER "${anchor}" anchor)
    string(REGEX REPLACE "[^a-z0-9 _-]" "" anchor "${anchor}")
    string(REPLACE " " "-" anchor "${anchor}")
    list(APPEND anchors "${anchor}")
  endforeach()
  set(${out} "${anchors}" PARENT_SCOPE)
endfunction()

# The files of the rooms that docs/layout.md does not name.  A file counts as named when its path
# is in the text, or its header's or source's path (a .hpp and its .cpp are one entry), or when a
# line of the layout starts with its directory's path (`kiv/test/  kiv's tests`), which stands for
# every file directly in it.  Each directory's CMakeLists.txt goes without saying.
function(layout_omissions out layout)
  file(READ "${layout}" text)
  file(STRINGS "${layout}" lines)
  set(whole "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^((${rooms})/([A-Za-z0-9_.-]+/)*)( |$)")
      list(APPEND whole "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(globs "")
  foreach(room IN ITEMS .ci bench cmake contract docs harness kiv promises scripts selftest tests)
    list(APPEND globs "${SOURCE_DIR}/${room}/*")
  endforeach()
  file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" ${globs})
  list(SORT files)
  set(missing "")
  foreach(file IN LISTS files)
    get_filename_component(name "${file}" NAME)
    get_filename_component(dir "${file}" DIRECTORY)
    string(REGEX REPLACE "\\.(hpp|cpp)$" "" stem "${file}")
    set(named FALSE)
    foreach(form IN ITEMS "${file}" "${stem}.hpp" "${stem}.cpp")
      string(FIND "${text}" "${form}" at)
      if(NOT at EQUAL -1)
        set(named TRUE)
      endif()
    endforeach()
    if(NOT named AND NOT name STREQUAL "CMakeLists.txt" AND NOT "${dir}/" IN_LIST whole)
      list(APPEND missing "${file}")
    endif()
  endforeach()
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE docs RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/docs/*")
list(SORT docs)
file(READ "${SOURCE_DIR}/README.md" readme)
foreach(doc IN LISTS docs)
  string(FIND "${readme}" "${doc}" at)
  if(at EQUAL -1)
    list(APPEND faults "README.md does not name ${doc}")
  endif()
endforeach()

foreach(doc IN ITEMS README.md LISTS docs)
  if(NOT doc MATCHES "\\.md$")
    continue()
  endif()
  file(READ "${SOURCE_DIR}/${doc}" text)
  # CMake's lists split at semicolons and keep square brackets together, so neither stays.
  string(REPLACE ";" " " text "${text}")
  string(REPLACE "[" "<" text "${text}")
  string(REPLACE "]" ">" text "${text}")
  get_filename_component(doc_dir "${SOURCE_DIR}/${doc}" DIRECTORY)

  # Paths named in the text, from the top of the tree: a room, a slash, and what follows up to the
  # first character no path here holds; a trailing full stop or comma is the sentence's.
  string(REGEX MATCHALL "(^|[^A-Za-z0-9_./$-])(${rooms})/[A-Za-z0-9_./-]*" named "${text}")
  set(checked "")
  foreach(path IN LISTS named)
    string(REGEX REPLACE "^[^A-Za-z0-9_./$-]" "" path "${path}")
    string(REGEX REPLACE "[.,]+$" "" path "${path}")
    if(path IN_LIST checked)
      continue()
    endif()
    list(APPEND checked "${path}")
    if(NOT EXISTS "${SOURCE_DIR}/${path}")
      list(APPEND faults "${doc} names ${path}, which does not exist")
    endif()
  endforeach()

  # Links, relative to the document: [text](target) and [text](target#section), their brackets
  # now angle brackets.
  string(REGEX MATCHALL ">\\([^)]+\\)" links "${text}")
  foreach(link IN LISTS links)
    string(REGEX REPLACE "^>\\((.*)\\)$" "\\1" target "${link}")
    if(target MATCHES "^[a-z]+:")
      continue()
    endif()
    string(REGEX MATCH "#.*$" section "${target}")
    string(REGEX REPLACE "#.*$" "" file "${target}")
    if(file STREQUAL "")
      set(linked "${SOURCE_DIR}/${doc}")
    else()
      get_filename_component(linked "${doc_dir}/${file}" ABSOLUTE)
    endif()
    if(NOT EXISTS "${linked}")
      list(APPEND faults "${doc} links to ${target}, which does not exist")
    elseif(section AND linked MATCHES "\\.md$")
      string(SUBSTRING "${section}" 1 -1 anchor)
      heading_anchors(anchors "${linked}")
      if(NOT anchor IN_LIST anchors)
        list(APPEND faults "${doc} links to ${target}, a section that file does not have")
      endif()
    endif()
  endforeach()
endforeach()

if(EXISTS "${SOURCE_DIR}/docs/layout.md")
  layout_omissions(omitted "${SOURCE_DIR}/docs/layout.md")
  foreach(file IN LISTS omitted)
    list(APPEND faults "docs/layout.md does not name ${file}")
  endforeach()
endif()

if(faults)
  list(JOIN faults "\n  " report)
  message(FATAL_ERROR "the documents do not match the tree:\n  ${report}")
endif()

# Checks the documents against the tree: every file under docs/ is named in README.md, every path
# of the repository that README.md or a document under docs/ names exists, and every link between
# them leads to a file that exists and, where it names a section, to a heading of that file.
# SOURCE_DIR is the top of the tree.  Every fault found is named, then the script fails.
#   cmake -DSOURCE_DIR=. -P selftest/check_docs.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "SOURCE_DIR '${SOURCE_DIR}' is not a directory")
endif()
set(faults "")

# The top-level directories whose paths the documents name; a path that starts with any other
# word (build/, .zel/, /tmp) is not the repository's.
set(rooms "\\.ci|bench|cmake|docs|harness|kiv|scripts|selftest|tests")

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

if(faults)
  list(JOIN faults "\n  " report)
  message(FATAL_ERROR "the documents do not match the tree:\n  ${report}")
endif()

# cmake/build_info.cmake
# Writes build_info.h, the texts VERSION prints about the build, as a script run on every build:
#   cmake -DSOURCE_DIR=<tree> -DOUTPUT=<header> -DCXX=<compiler> -DMAKE_PROGRAM=<make tool> -P build_info.cmake
#
# What goes in, and how a reader can recompute it:
# - the sources: every file ending in .cpp, .h, .S or .ld under boot/ console/ drivers/ kernel/ lib/
#   memory/ net/ platform/ programs/ storage/ terminal/ vm/, taken in order of their paths relative to the tree
#   (byte order); the line count is the number of newline bytes in them, the file count their number;
# - the checksum: the MD5 of those files' contents concatenated in that order, 32 lower-case hex digits;
# - the baked drivers: how many of those .cpp files register a driver (call register_driver or
#   register_driver_ex), driver_management.cpp itself not counted;
# - the tools: the assembler the compiler runs (`<compiler> -m32 -print-prog-name=as`), the compiler, and the
#   make tool, each by the first line of its `--version`: the version is that line's last word, the name
#   the rest with any parenthesised part removed;
# - the date (dd/mm/yy) and time (hh:mm:ss) at which the header was last rewritten. It is rewritten only
#   when something above changed, so an unchanged tree does not rebuild the kernel.
cmake_minimum_required(VERSION 3.20)

set(source_dirs boot console drivers kernel lib memory net platform programs storage terminal vm)
set(patterns)
foreach(dir ${source_dirs})
    foreach(ext cpp h S ld)
        list(APPEND patterns "${dir}/*.${ext}")
    endforeach()
endforeach()
list(TRANSFORM patterns PREPEND "${SOURCE_DIR}/")
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" ${patterns})
list(SORT sources COMPARE STRING)

set(everything "")
set(lines 0)
set(drivers 0)
list(LENGTH sources files)
foreach(path ${sources})
    file(READ "${SOURCE_DIR}/${path}" content)
    string(APPEND everything "${content}")
    string(LENGTH "${content}" with_newlines)
    string(REPLACE "\n" "" stripped "${content}")
    string(LENGTH "${stripped}" without_newlines)
    math(EXPR lines "${lines} + ${with_newlines} - ${without_newlines}")
    if(path MATCHES "\\.cpp$" AND NOT path STREQUAL "drivers/driver_management.cpp"
       AND content MATCHES "register_driver(_ex)?\\(")
        math(EXPR drivers "${drivers} + 1")
    endif()
endforeach()
string(MD5 checksum "${everything}")

# name and version of a tool from the first line of its --version output
function(tool_identity program out_name out_version)
    execute_process(COMMAND "${program}" --version OUTPUT_VARIABLE text ERROR_QUIET RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "build_info: `${program} --version` failed")
    endif()
    string(REGEX MATCH "^[^\n]*" first "${text}")
    string(STRIP "${first}" first)
    string(REGEX MATCH "[^ \t]+$" version "${first}")
    string(REGEX REPLACE "[^ \t]+$" "" name "${first}")
    string(REGEX REPLACE "\\([^)]*\\)" "" name "${name}")
    string(REGEX REPLACE "[ \t]+" " " name "${name}")
    string(STRIP "${name}" name)
    if(name STREQUAL "")
        get_filename_component(name "${program}" NAME)
    endif()
    set(${out_name} "${name}" PARENT_SCOPE)
    set(${out_version} "${version}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND "${CXX}" -m32 -print-prog-name=as OUTPUT_VARIABLE assembler OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${assembler}")
    find_program(assembler_path NAMES "${assembler}" REQUIRED NO_CACHE)
    set(assembler "${assembler_path}")
endif()
tool_identity("${assembler}" as_name as_version)
tool_identity("${CXX}" cxx_name cxx_version)
tool_identity("${MAKE_PROGRAM}" make_name make_version)

set(body "")
string(APPEND body "constexpr const char* ASSEMBLER_NAME = \"${as_name}\";\n")
string(APPEND body "constexpr const char* ASSEMBLER_VERSION = \"${as_version}\";\n")
string(APPEND body "constexpr const char* COMPILER_NAME = \"${cxx_name}\";\n")
string(APPEND body "constexpr const char* COMPILER_VERSION = \"${cxx_version}\";\n")
string(APPEND body "constexpr const char* MAKE_NAME = \"${make_name}\";\n")
string(APPEND body "constexpr const char* MAKE_VERSION = \"${make_version}\";\n")
string(APPEND body "constexpr u32 SOURCE_LINES = ${lines};\n")
string(APPEND body "constexpr u32 SOURCE_FILES = ${files};\n")
string(APPEND body "constexpr u32 BAKED_DRIVERS = ${drivers};\n")
string(APPEND body "constexpr const char* SOURCE_CHECKSUM = \"${checksum}\";\n")

set(marker "// -- build facts --\n")
if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" previous)
    string(FIND "${previous}" "${marker}" at)
    if(at GREATER_EQUAL 0)
        string(LENGTH "${marker}" marker_length)
        math(EXPR at "${at} + ${marker_length}")
        string(SUBSTRING "${previous}" ${at} -1 previous_facts)
        if(previous_facts STREQUAL "${body}}  // namespace build_info\n")
            return()
        endif()
    endif()
endif()

string(TIMESTAMP date "%d/%m/%y")
string(TIMESTAMP time "%H:%M:%S")
file(WRITE "${OUTPUT}"
    "// build_info.h: generated by cmake/build_info.cmake on every build; do not edit.\n"
    "#pragma once\n"
    "#include \"lib/types.h\"\n\n"
    "namespace build_info {\n"
    "constexpr const char* DATE = \"${date}\";\n"
    "constexpr const char* TIME = \"${time}\";\n"
    "${marker}"
    "${body}"
    "}  // namespace build_info\n")

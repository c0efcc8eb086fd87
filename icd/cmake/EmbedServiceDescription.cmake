# Builds the service description document from its source files and writes it
# as the initialiser of a byte array for the library.
#
#   cmake -DSOURCE_DIR=<dir> -DROOT_FILE=<name> -DXML_OUTPUT=<file>
#         -DARRAY_OUTPUT=<file> -P EmbedServiceDescription.cmake
#
# Include rule: the first <include href="f"> of a file, in document order, takes
# the whole root element of f (its includes resolved the same way); every later
# include of f stays empty. In the sources every include is written empty, as an
# opening tag line directly followed by its closing tag line.
cmake_minimum_required(VERSION 3.20)

foreach(var SOURCE_DIR ROOT_FILE XML_OUTPUT ARRAY_OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedServiceDescription: ${var} is not set")
  endif()
endforeach()

set_property(GLOBAL PROPERTY zarvo_expanded_files "")

# The root element of a source file: everything after the XML declaration line.
function(zarvo_read_root file out)
  set(path "${SOURCE_DIR}/${file}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "EmbedServiceDescription: included file not found: ${path}")
  endif()
  file(READ "${path}" text)
  string(FIND "${text}" "\r" cr)
  if(NOT cr EQUAL -1)
    message(FATAL_ERROR "EmbedServiceDescription: ${file} has carriage returns")
  endif()
  set(decl "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")
  string(LENGTH "${decl}" decl_len)
  string(SUBSTRING "${text}" 0 ${decl_len} head)
  if(NOT head STREQUAL decl)
    message(FATAL_ERROR "EmbedServiceDescription: ${file} does not start with the XML declaration")
  endif()
  string(SUBSTRING "${text}" ${decl_len} -1 text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Resolves the includes of text, in document order, skipping comments.
function(zarvo_expand text out)
  set(done "")
  set(rest "${text}")
  set(open_tag "<include href=\"")
  set(tail "\">\n</include>")
  string(LENGTH "${open_tag}" open_len)
  while(TRUE)
    string(FIND "${rest}" "<!--" at_comment)
    string(FIND "${rest}" "${open_tag}" at_include)
    if(at_include EQUAL -1)
      break()
    endif()
    if(NOT at_comment EQUAL -1 AND at_comment LESS at_include)
      # Copy the comment unchanged, then look again after it.
      string(SUBSTRING "${rest}" ${at_comment} -1 from_comment)
      string(FIND "${from_comment}" "-->" comment_end)
      if(comment_end EQUAL -1)
        message(FATAL_ERROR "EmbedServiceDescription: unterminated comment")
      endif()
      math(EXPR cut "${at_comment} + ${comment_end} + 3")
      string(SUBSTRING "${rest}" 0 ${cut} chunk)
      string(APPEND done "${chunk}")
      string(SUBSTRING "${rest}" ${cut} -1 rest)
      continue()
    endif()
    math(EXPR name_at "${at_include} + ${open_len}")
    string(SUBSTRING "${rest}" 0 ${name_at} chunk)
    string(APPEND done "${chunk}")
    string(SUBSTRING "${rest}" ${name_at} -1 rest)
    string(FIND "${rest}" "${tail}" name_end)
    string(FIND "${rest}" "\"" quote)
    if(name_end EQUAL -1 OR NOT name_end EQUAL quote)
      message(FATAL_ERROR "EmbedServiceDescription: an include in the sources must be empty")
    endif()
    string(SUBSTRING "${rest}" 0 ${name_end} name)
    string(APPEND done "${name}\">\n")
    string(LENGTH "${name}\">\n" skip)
    string(SUBSTRING "${rest}" ${skip} -1 rest)
    get_property(expanded GLOBAL PROPERTY zarvo_expanded_files)
    if(NOT name IN_LIST expanded)
      set_property(GLOBAL APPEND PROPERTY zarvo_expanded_files "${name}")
      zarvo_read_root("${name}" body)
      zarvo_expand("${body}" body)
      string(APPEND done "${body}")
    endif()
  endwhile()
  set(${out} "${done}${rest}" PARENT_SCOPE)
endfunction()

set_property(GLOBAL APPEND PROPERTY zarvo_expanded_files "${ROOT_FILE}")
zarvo_read_root("${ROOT_FILE}" root)
zarvo_expand("${root}" body)
set(document "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n${body}")
file(WRITE "${XML_OUTPUT}" "${document}")

# One byte per entry, sixteen to a line; read back as hex so that nothing in the
# text needs quoting.
file(READ "${XML_OUTPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n" bytes "${bytes}")
file(WRITE "${ARRAY_OUTPUT}" "// Generated from ${ROOT_FILE} and its includes; do not edit.\n${bytes}\n")

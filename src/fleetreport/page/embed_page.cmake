# Builds the page's template from page.html, page.css and page.js and writes
# it as a C++ source of three byte arrays: the page before the first view's
# data, the page between it and the compressed data (the page's script), and
# the page after that.
#
#   cmake -DPAGE_DIR=<folder of the page's files> -DOUTPUT=<file.cpp> -P embed_page.cmake
#
# page.html links its style sheet and script as files, so it can be opened
# and checked during development; here both are put inline, and the page's
# Content-Security-Policy gets their SHA-256 digests so that the browser runs
# that one script and nothing else (no external file, no injected script).
# Runs on the build machine for every target, the mingw-w64 build included.

function(read_page_file name out)
  file(READ "${PAGE_DIR}/${name}" text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The base64 form of the bytes that the hexadecimal text `hex` spells.
function(hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" length)
  set(result "")
  set(at 0)
  while(at LESS length)
    math(EXPR left "${length} - ${at}")
    if(left GREATER_EQUAL 6)
      set(take 6)
    else()
      set(take ${left})
    endif()
    string(SUBSTRING "${hex}" ${at} ${take} group)
    # Pad the group to three bytes; the missing ones become "=".
    math(EXPR bytes "${take} / 2")
    while(take LESS 6)
      string(APPEND group "0")
      math(EXPR take "${take} + 1")
    endwhile()
    math(EXPR value "0x${group}" OUTPUT_FORMAT DECIMAL)
    foreach(shift 18 12 6 0)
      math(EXPR index "(${value} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${index} 1 char)
      string(APPEND result "${char}")
    endforeach()
    if(bytes EQUAL 1)
      string(REGEX REPLACE "..$" "==" result "${result}")
    elseif(bytes EQUAL 2)
      string(REGEX REPLACE ".$" "=" result "${result}")
    endif()
    math(EXPR at "${at} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(csp_digest text out)
  string(SHA256 hex "${text}")
  hex_to_base64("${hex}" base64)
  set(${out} "'sha256-${base64}'" PARENT_SCOPE)
endfunction()

# Replaces the one occurrence of `what` in `page`; fails the build when it is
# missing, so a renamed link cannot leave the page without its style or code.
function(replace_once page_var what with)
  string(FIND "${${page_var}}" "${what}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "page.html lacks ${what}")
  endif()
  string(REPLACE "${what}" "${with}" replaced "${${page_var}}")
  set(${page_var} "${replaced}" PARENT_SCOPE)
endfunction()

# Writes `text` as the bytes of the array `name`.
function(byte_array text name out)
  string(HEX "${text}" hex)
  string(LENGTH "${hex}" length)
  math(EXPR size "${length} / 2")
  string(REGEX REPLACE "(..)" "'\\\\x\\1'," bytes "${hex}")
  # Lines of 16 bytes keep the generated file readable for a compiler.
  string(REGEX REPLACE "((('[^']*',){16}))" "\\1\n" bytes "${bytes}")
  set(${out} "constexpr char ${name}[${size}] = {\n${bytes}};\n" PARENT_SCOPE)
endfunction()

read_page_file(page.html page)
read_page_file(page.css css)
read_page_file(page.js js)

foreach(part css js)
  string(TOLOWER "${${part}}" lowered)
  string(FIND "${lowered}" "</s" closing)
  if(NOT closing EQUAL -1)
    message(FATAL_ERROR "page.${part} must not contain \"</s\": it would end its element")
  endif()
endforeach()

csp_digest("${css}" style_digest)
csp_digest("${js}" script_digest)
replace_once(page "<link rel=\"stylesheet\" href=\"page.css\">" "<style>${css}</style>")
replace_once(page "<script src=\"page.js\"></script>" "<script>${js}</script>")
replace_once(page "style-src 'self'" "style-src ${style_digest}")
replace_once(page "script-src 'self'" "script-src ${script_digest}")

# Cuts `page` at `marker`: the text before it into `before_var`, the rest
# after it back into `page_var`.
function(cut_at page_var marker before_var)
  string(FIND "${${page_var}}" "${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "page.html lacks the marker ${marker}")
  endif()
  string(SUBSTRING "${${page_var}}" 0 ${at} before)
  string(LENGTH "${marker}" marker_length)
  math(EXPR after_at "${at} + ${marker_length}")
  string(SUBSTRING "${${page_var}}" ${after_at} -1 after)
  set(${before_var} "${before}" PARENT_SCOPE)
  set(${page_var} "${after}" PARENT_SCOPE)
endfunction()

cut_at(page "@REPORT_HEAD@" before)
cut_at(page "@REPORT_DATA@" middle)
set(after "${page}")

byte_array("${before}" kPageBefore before_array)
byte_array("${middle}" kPageMiddle middle_array)
byte_array("${after}" kPageAfter after_array)
set(source "// Generated from page.html, page.css and page.js by embed_page.cmake.
#include \"fleetreport/page/page_template.h\"

namespace vorlo::fleetreport {
namespace {
${before_array}${middle_array}${after_array}}  // namespace

std::string_view pageBefore() { return {kPageBefore, sizeof kPageBefore}; }
std::string_view pageMiddle() { return {kPageMiddle, sizeof kPageMiddle}; }
std::string_view pageAfter() { return {kPageAfter, sizeof kPageAfter}; }

}  // namespace vorlo::fleetreport
")
# Rewrite only on change, so an unchanged page does not rebuild the library.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${source}" @ONLY)

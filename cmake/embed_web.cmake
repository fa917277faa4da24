# Writes a C++ file holding the web viewer's files as byte arrays, with their
# served paths, content types and entity tags.
#   cmake -DROOT=<web folder> -DOUT=<file.cpp> -DFILES=<a;b;...> -P embed_web.cmake
# FILES are paths relative to ROOT; "index.html" is served at "/".
set(types_html "text/html; charset=utf-8")
set(types_js "text/javascript; charset=utf-8")
set(types_css "text/css; charset=utf-8")
set(types_svg "image/svg+xml")
set(types_png "image/png")
set(types_ico "image/x-icon")
set(types_json "application/json")

set(arrays "")
set(table "")
set(i 0)
foreach(rel IN LISTS FILES)
  set(f "${ROOT}/${rel}")
  get_filename_component(ext "${rel}" LAST_EXT)
  string(SUBSTRING "${ext}" 1 -1 ext)
  if(NOT DEFINED types_${ext})
    message(FATAL_ERROR "embed_web: no content type for ${rel}")
  endif()
  file(READ "${f}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" hex "${hex}")
  file(SHA256 "${f}" sum)
  string(SUBSTRING "${sum}" 0 24 sum)
  if(rel STREQUAL "index.html")
    set(path "/")
  else()
    set(path "/${rel}")
  endif()
  string(APPEND arrays "const unsigned char d${i}[] = {\n${hex}0x00};\n")
  string(APPEND table "    {\"${path}\", \"${types_${ext}}\", \"\\\"${sum}\\\"\", body(d${i}, sizeof d${i})},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(text "// Generated from web/ by cmake/embed_web.cmake; do not edit.
#include \"common/web_assets.h\"

namespace omb::web {
namespace {
${arrays}
// Each array ends in one extra zero byte so that none is empty.
std::string_view body(const unsigned char* d, std::size_t n) {
  return {reinterpret_cast<const char*>(d), n - 1};
}
}  // namespace

std::span<const WebAsset> webAssets() {
  static const WebAsset assets[] = {
${table}  };
  return assets;
}

}  // namespace omb::web
")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

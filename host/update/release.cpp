/*
 * Turns the update endpoint's JSON into a ReleaseInfo and derives the local file name from it.
 * Missing or wrongly typed fields become empty strings or 0 instead of errors; only version and
 * path are required. The remaining fields are left for the download to check.
 */
#include "host/update/release.h"
#include "host/update/versions.h"

#include <fmt/format.h>

#include "common/message.h"

namespace omb::update {

namespace {

std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t num(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  double d = it->get<double>();
  // The range is tested before the cast because converting a double beyond int64 is undefined.
  // Negative numbers become 0, which the download treats as no size given.
  return d > 0 && d < 9.0e18 ? std::int64_t(d) : 0;
}

}  // namespace

Result<ReleaseInfo> parseLatest(long status, std::string_view body) {
  if (status != 200) return Error{fmt::format("服务器返回 {}", status)};
  Json j;
  try {
    j = Json::parse(body);
  } catch (const std::exception& e) {
    return Error{fmt::format("解析失败: {}", e.what())};
  }
  if (!j.is_object()) return Error{"解析失败: 应答不是 JSON 对象"};
  auto ok = j.find("ok");
  // Only a real boolean true counts; 1 or "true" ends in the error branch below.
  if (ok != j.end() && ok->is_boolean() && ok->get<bool>()) {
    ReleaseInfo r{str(j, "version"), str(j, "path"), str(j, "md5"), num(j, "size"),
                  str(j, "notes"),   num(j, "at"),   str(j, "sig")};
    if (r.Version.empty() || r.Path.empty()) return Error{"服务器未发布新版本"};
    return r;
  }
  std::string e = str(j, "error");
  return Error{e.empty() ? "服务器未提供版本信息" : e};
}

Result<std::string> releaseFileName(const ReleaseInfo& r) {
  std::string_view path = r.Path;
  // Cuts at either kind of slash, so "/files/a\b.exe" yields "b.exe".
  auto cut = path.find_last_of("/\\");
  std::string base(cut == std::string_view::npos ? path : path.substr(cut + 1));
  if (base.empty()) base = "Zephrane.exe";
  // The name must stay one element inside the download folder.
  if (!safeVersion(r.Version)) return Error{"版本号不合法"};
  return "v" + r.Version + "-" + base;
}

}  // namespace omb::update

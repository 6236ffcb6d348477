/*
 * Decides whether a new version should be announced. checkVersion first applies the time limit
 * kept in the settings, then runs a transfer during which libcurl hands each piece of the body to
 * OnVersionData, which gathers it in responseText and responseLength. If FrameAddress finds a
 * frame in that body, a second transfer replaces it. The first line of the final body is then
 * compared with the caller's version and with the text last announced.
 */
#include "app/web_if.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "app/curl_library.h"
#include "settings/settings.h"
#include "stream/log_text.h"

namespace {

constexpr uint32_t kMinFrameBodyBytes = 16;
constexpr long kMinFrameAddressLength = 8;
constexpr size_t kMinVersionLength = 3;
constexpr size_t kMaxVersionLength = 10;

// Minutes since 1970-01-01 00:00 UTC, as the settings keep them.
int CurrentMinute() {
  return static_cast<int>(static_cast<int64_t>(time(nullptr)) / 60);
}

// The text up to the first CR or LF, after skipping leading ones.
std::string FirstLine(const char* text) {
  // Leading line breaks would otherwise give an empty line: "\r\n1.4\r\n" yields "1.4".
  text += strspn(text, "\r\n");
  return std::string(text, strcspn(text, "\r\n"));
}

// A rough test that keeps a web page from passing as a version: "1.2" passes, "<html>" fails on
// its first character. The length is tested first, so text[0] exists.
bool IsVersionText(const std::string& text) {
  return text.size() >= kMinVersionLength && text.size() <= kMaxVersionLength &&
         isdigit(static_cast<unsigned char>(text[0]));
}

}  // namespace

WebIf::WebIf(std::string versionFileUrl, std::string caFile)
    : versionFileUrl_(std::move(versionFileUrl)), caFile_(std::move(caFile)) {}

size_t WebIf::OnVersionData(char* bytes, size_t size, size_t count, void* webIf) {
  auto* self = static_cast<WebIf*>(webIf);
  const size_t n = size * count;
  // Subtracting avoids a sum that could overflow, and cannot wrap while responseLength counts only
  // accepted bytes. With 65000 bytes held, 536 more fit and 537 abort.
  if (n > kMaxBodyBytes - self->responseLength) {
    printf("WebIf::OnVersionData: body over %u bytes, transfer aborted\n", kMaxBodyBytes);
    return 0;
  }
  // An exception must not travel up through libcurl's C code, so running out of memory becomes a
  // short count, which ends the transfer.
  try {
    self->responseText.append(bytes, n);
  } catch (const std::bad_alloc&) {
    printf("not enough memory (realloc returned NULL)\n");
    return 0;
  }
  self->responseLength += static_cast<uint32_t>(n);
  return n;
}

std::string WebIf::FrameAddress() const {
  if (responseLength < kMinFrameBodyBytes) return {};
  const char* frame = strstr(responseText.c_str(), "frame src");
  const char* open = frame ? strchr(frame, '"') : nullptr;
  const char* close = open ? strchr(open + 1, '"') : nullptr;
  // A missing quote leaves close null; the length counts only the characters between the quotes.
  if (!close || close - open - 1 < kMinFrameAddressLength) return {};
  return std::string(open + 1, close);
}

bool WebIf::checkVersion(const char* current) {
  const int now = CurrentMinute();
  const int last = Settings::getVersionCheckTime();
  // With a last check at minute 1000, minute 1479 is refused and 1480 fetches. A clock set back to
  // 999 also fetches, so a stored time in the future cannot block checks. The wider type keeps the
  // sum from overflowing.
  if (now >= last && now < static_cast<int64_t>(last) + kCheckSpacingMinutes) return false;
  // Stored before the fetch: a failed fetch waits as long as a good one.
  Settings::setVersionCheckTime(now);

  // Declared before the handle and so destroyed after it: the handle's cleanup still calls through
  // curl.
  const LoadedCurl loaded;
  const CurlFunctions* curl = loaded.get();
  if (!curl) return false;
  const auto cleanup = [curl](CURL* handle) { curl->easy_cleanup(handle); };
  const std::unique_ptr<CURL, decltype(cleanup)> easy(curl->easy_init(), cleanup);
  if (!easy) {
    printf("WebIf::checkVersion: curl_easy_init() failed\n");
    return false;
  }
  CURL* handle = easy.get();
  curl->easy_setopt(handle, CURLOPT_URL, versionFileUrl_.c_str());
  // HTTPS only, for the address, every redirect and a frame page's address.
  curl->easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl->easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl->easy_setopt(handle, CURLOPT_DEFAULT_PROTOCOL, "https");
  if (!caFile_.empty()) curl->easy_setopt(handle, CURLOPT_CAINFO, caFile_.c_str());
  curl->easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl->easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
  // Without this, the page sent with a 404 would count as a successful body.
  curl->easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
  curl->easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnVersionData);
  curl->easy_setopt(handle, CURLOPT_WRITEDATA, this);
  curl->easy_setopt(handle, CURLOPT_USERAGENT, "libcurl-agent/1.0");

  CURLcode result = curl->easy_perform(handle);
  if (result != CURLE_OK) {
    printf("WebIf::checkVersion: curl_easy_perform() failed: %s\n", curl->easy_strerror(result));
    return false;
  }
  // Followed once only: the second body is not searched for a frame. The handle keeps its options,
  // so the HTTPS limits hold here too. The body is emptied first because OnVersionData appends.
  if (const std::string frame = FrameAddress(); !frame.empty()) {
    curl->easy_setopt(handle, CURLOPT_URL, frame.c_str());
    responseText.clear();
    responseLength = 0;
    result = curl->easy_perform(handle);
    if (result != CURLE_OK) {
      printf("WebIf::checkVersion: Second curl_easy_perform() failed: %s\n",
             curl->easy_strerror(result));
      return false;
    }
  }

  const std::string line = FirstLine(responseText.c_str());
  if (!IsVersionText(line) || !IsVersionText(current)) {
    printf("WebIf::checkVersion: %lu bytes retrieved (%lu)\n",
           static_cast<unsigned long>(responseLength), static_cast<unsigned long>(line.size()));
    return false;
  }
  printf("WebIf::checkVersion: %lu bytes retrieved (%lu): %s (%s)\n",
         static_cast<unsigned long>(responseLength), static_cast<unsigned long>(line.size()),
         PrintableText(line).c_str(), current);
  // Equality, not order, is tested: any differing text goes on to the next test.
  if (line == current) return false;
  printf("WebIf::checkVersion: A new version of Echoplume Server is available\n");
  if (line == Settings::getVersionCheckResponse()) return false;
  Settings::setVersionCheckResponse(line.c_str());
  return true;
}

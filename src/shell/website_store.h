// Where the kiosk's web context keeps what pages store (cookies, localStorage, IndexedDB,
// service workers and their caches) and its HTTP disk cache. Folders are chosen and made
// ready before the shell is built; the shell only hands them to WebKit.
#pragma once

#include <string>

namespace nimbra::shell {

struct WebsiteStore {
  // The website data folder; empty keeps everything in memory, the disk cache included, so
  // that nothing outlives the process.
  std::string data_folder;
  // The HTTP disk cache folder; used only with a data folder.
  std::string cache_folder;

  friend bool operator==(const WebsiteStore&, const WebsiteStore&) = default;
};

}  // namespace nimbra::shell

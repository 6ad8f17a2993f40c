#pragma once
// The inspector's page, embedded at build time from the files in web/.

#include <string_view>

namespace ferrox {

struct WebAsset {
  std::string_view path;         // "/index.html", "/app.js", "/style.css"
  std::string_view contentType;  // by the file's extension
  std::string_view bytes;
};

// nullptr when no file has that path.
const WebAsset* findWebAsset(std::string_view path);

}  // namespace ferrox

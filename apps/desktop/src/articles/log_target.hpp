#pragma once
// The log target of the articles subsystem, shared by the modules that log as the article reader:
// the article commands, their images and page download, and the truncation check of feed content.

namespace cv {

inline constexpr const char* kArticleLog = "corvella::article";

}  // namespace cv

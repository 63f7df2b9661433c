/*
 * Pins the byte length of the longer prompt templates, the exact text of the short ones, and how
 * fill_prompt inserts content.
 */
#include "ai/prompts.hpp"

#include <gtest/gtest.h>

using namespace cv::ai;

TEST(AiPrompts, TemplatesAndFilling) {
  EXPECT_EQ(prompt_template(AITask::Summarize).size(), 1159u);
  EXPECT_EQ(prompt_template(AITask::KeyPoints).size(), 188u);
  EXPECT_EQ(prompt_template(AITask::Tagging).size(), 317u);
  EXPECT_EQ(prompt_template(AITask::Translate), "翻译功能尚未实现");
  EXPECT_EQ(prompt_template(AITask::QA), "问答功能尚未实现");

  // The 11-byte placeholder gives way to 13 bytes of content, 1161 in all; a placeholder inside
  // the content is left alone, not filled again.
  std::string filled = fill_prompt(AITask::Summarize, "A{{content}}B");
  EXPECT_EQ(filled.size(), 1159u - 11u + 13u);
  EXPECT_NE(filled.find("文章：\nA{{content}}B\n\n请从四个维度"), std::string::npos);
  EXPECT_NE(fill_prompt(AITask::KeyPoints, "").find("文章：\n\n\n请按"), std::string::npos);
  EXPECT_EQ(fill_prompt(AITask::Translate, "whatever"), "翻译功能尚未实现");
}

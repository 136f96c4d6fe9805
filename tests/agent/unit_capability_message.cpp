// The answer to "what can you do" tells the user what this machine runs.
#include "agent/local/local_shortcuts.hpp"

#include <gtest/gtest.h>

namespace dz::agent {
namespace {

TEST(CapabilityMessage, NamesTheToolsOfThisMachine) {
    const std::optional<Json> reply = handle_simple_friendly_request("what can you do");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(json_str(*reply, "message"),
              "我可以直接幫你做這些事：\n"
              "1. 控制電腦：開關程式、點擊、鍵盤、視窗操作。\n"
              "2. 執行命令：bash 指令、python3 程式、批次流程。\n"
              "3. 安裝與修復：pip 套件、apt 程式、環境檢查與修復。\n"
              "4. 產出文件：Word/PPT/Excel/CSV/Markdown/STL 檔案並驗證存在。\n"
              "5. 呼叫技能：`lib_*` skills 可直接 `lib_call`，失敗會回報可用函式清單。");
}

} // namespace
} // namespace dz::agent

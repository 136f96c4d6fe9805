#include "core/json_store.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "providers/provider_config.hpp"
#include "settings/advanced_settings.hpp"
#include "settings_test_files.hpp"
#include "support/provider_env.hpp"
#include "support/temp_runtime.hpp"
#include "web/web_control.hpp"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>

using dz::Json;
using dz::settings::apply_advanced_setting;
using dz::settings::get_advanced_settings_payload;
using dz::settings::SettingResult;
using dz::testing::kPlantedSecrets;
using dz::testing::TempRuntime;
namespace fs = std::filesystem;

namespace {

std::string read_or_missing(const fs::path& p) {
    std::string bytes;
    return dz::read_file_bytes(p, bytes) ? bytes : std::string("<missing>");
}

// The remote module's saves, as it performs them: the Telegram file is the master copy of the Telegram
// channel, and each save writes both files.
void register_remote_owners() {
    using dz::data_file;
    dz::settings::register_setting_owner(
        "REMOTE_CONTROL_CONFIG", {.save = [](const Json& v) {
            Json tg = dz::load_json(data_file("telegram_remote.json"));
            std::string old_token = tg.value("bot_token", "");
            for (const char* k : {"enabled", "bot_token", "allowed_chat_id", "execute_actions"})
                if (v.contains(k)) tg[k] = v[k];
            if (tg.value("bot_token", "") != old_token) tg["last_update_id"] = 0;
            dz::save_json(data_file("telegram_remote.json"), tg);
            Json ch = dz::load_json(data_file("remote_channels.json"));
            for (const char* k : {"enabled", "bot_token", "allowed_chat_id", "execute_actions"})
                if (tg.contains(k)) ch["channels"]["telegram"][k] = tg[k];
            ch["channels"]["telegram"].erase("token");
            dz::save_json(data_file("remote_channels.json"), ch);
            return SettingResult{true, "Telegram remote updated"};
        }});
    dz::settings::register_setting_owner("REMOTE_CHANNELS_CONFIG", {.save = [](const Json& v) {
                                             Json ch = dz::load_json(data_file("remote_channels.json"));
                                             for (auto& [name, entry] : v["channels"].items())
                                                 if (entry.is_object() && ch["channels"].contains(name))
                                                     for (auto& [k, field] : entry.items())
                                                         ch["channels"][name][k] = field;
                                             Json tg = dz::load_json(data_file("telegram_remote.json"));
                                             for (auto& [k, field] : ch["channels"]["telegram"].items())
                                                 if (k != "token") tg[k] = field;
                                             dz::save_json(data_file("telegram_remote.json"), tg);
                                             dz::save_json(data_file("remote_channels.json"), ch);
                                             return SettingResult{true, "remote channels updated"};
                                         }});
    dz::settings::register_setting_owner("MCP_SERVERS_CONFIG", {.save = [](const Json& v) {
                                             dz::save_json(
                                                 data_file("mcp_servers.json"),
                                                 Json{{"servers", v.value("servers", Json::array())}});
                                             return SettingResult{true, "saved"};
                                         }});
}

class AdvancedSettings : public ::testing::Test {
  protected:
    void SetUp() override {
        dz::testing::isolate_providers();
        dz::settings::reset_settings_registry();
        dz::testing::plant_secret_files(rt);
        dz::providers::ensure_apikey_file(false);
        dz::clear_web_logs();
    }
    void TearDown() override { dz::settings::reset_settings_registry(); }
    Json provider_slots(const std::string& provider) {
        return dz::load_json(dz::providers::apikey_file_path())["providers"][provider]["api_keys"];
    }
    TempRuntime rt;
};

std::string without_secrets_failure(const std::string& text) {
    for (const auto& s : kPlantedSecrets)
        if (text.find(s) != std::string::npos) return "holds " + s;
    // A secret kept inside a longer text would still leak through its distinctive middle part.
    for (const char* part : {"SLOT2-secret", "SLOT1-secret", "bot-secret", "DISCORD-secret",
                             "INCOMING-secret", "SLACK-secret", "access-token-secret", "OUTGOING-secret",
                             "header-secret", "env-secret", "api-token-secret", "board-token-secret"})
        if (text.find(part) != std::string::npos) return std::string("holds ") + part;
    return "";
}

} // namespace

TEST_F(AdvancedSettings, NoStoredSecretLeavesInAnswersOrLogs) {
    dz::web::register_web_settings();
    register_remote_owners();
    Json payload = get_advanced_settings_payload();
    EXPECT_EQ(without_secrets_failure(payload.dump()), "");

    // A provider with one key in slot 2 shows the marker there only.
    Json openai, groq;
    for (const auto& p : payload["api_settings"]["providers"]) {
        if (p["provider"] == "openai") openai = p;
        if (p["provider"] == "groq") groq = p;
    }
    EXPECT_EQ(openai["api_keys"], Json({"", "__KEEP__", ""}));
    EXPECT_EQ(openai["api_key"], "__KEEP__");
    EXPECT_EQ(openai["api_key_slots"][1]["masked"], "sk-o*********************01");
    EXPECT_EQ(groq["api_keys"], Json({"__KEEP__", "", "__KEEP__"}));
    EXPECT_EQ(payload["remote_control"]["bot_token"], "__KEEP__");
    EXPECT_EQ(payload["remote_channels"]["channels"]["line"]["incoming_secret"], "__KEEP__");
    EXPECT_EQ(payload["remote_channels"]["channels"]["telegram"]["bot_token"], "__KEEP__");
    EXPECT_EQ(payload["mcp_settings"]["servers"][0]["headers"]["Authorization"], "__KEEP__");
    EXPECT_EQ(payload["mcp_settings"]["servers"][0]["headers"]["X-Plain"], "");
    EXPECT_EQ(payload["web_security"]["api_token"], "__KEEP__");

    // Every answer of an apply, ordinary or refused, and every log line it writes.
    const std::pair<const char*, Json> applies[] = {
        {"API_PROVIDER_CONFIG", Json{{"provider", "openai"}, {"api_keys", {"__KEEP__", "__KEEP__", ""}}}},
        {"API_PROVIDER_CONFIG", Json{{"provider", "groq"}, {"base_url", "ftp://x"}}},
        {"REMOTE_CONTROL_CONFIG", payload["remote_control"]},
        {"REMOTE_CHANNELS_CONFIG", payload["remote_channels"]},
        {"MCP_SERVERS_CONFIG", payload["mcp_settings"]},
        {"WEB_SECURITY_CONFIG", payload["web_security"]},
        {"REMOTE_CONTROL_CONFIG", Json{{"bot_token", Json::array()}}},
        {"CAMERA_AI_COOLDOWN", kPlantedSecrets[1]},
    };
    for (const auto& [name, value] : applies) {
        SettingResult r = apply_advanced_setting(name, value);
        EXPECT_EQ(without_secrets_failure(r.message), "") << name;
    }
    EXPECT_EQ(without_secrets_failure(get_advanced_settings_payload().dump()), "");
    EXPECT_EQ(without_secrets_failure(dz::get_web_logs(1200).dump()), "");
}

TEST_F(AdvancedSettings, SendingThePayloadBackKeepsEveryStoredSecret) {
    dz::web::register_web_settings();
    register_remote_owners();
    Json payload = get_advanced_settings_payload();
    for (const char* name :
         {"REMOTE_CONTROL_CONFIG", "REMOTE_CHANNELS_CONFIG", "MCP_SERVERS_CONFIG", "WEB_SECURITY_CONFIG"}) {
        const char* key = std::string(name) == "REMOTE_CONTROL_CONFIG"    ? "remote_control"
                          : std::string(name) == "REMOTE_CHANNELS_CONFIG" ? "remote_channels"
                          : std::string(name) == "MCP_SERVERS_CONFIG"     ? "mcp_settings"
                                                                          : "web_security";
        SettingResult r = apply_advanced_setting(name, payload[key]);
        EXPECT_TRUE(r.ok) << name << ": " << r.message;
    }
    for (const auto& p : payload["api_settings"]["providers"])
        if (p["provider"] == "groq") {
            EXPECT_TRUE(apply_advanced_setting("API_PROVIDER_CONFIG", p).ok);
        }

    Json tg = dz::load_json(rt.data / "telegram_remote.json");
    EXPECT_EQ(tg["bot_token"], kPlantedSecrets[3]);
    Json ch = dz::load_json(rt.data / "remote_channels.json")["channels"];
    EXPECT_EQ(ch["telegram"]["bot_token"], kPlantedSecrets[3]);
    EXPECT_EQ(ch["discord"]["webhook_url"], kPlantedSecrets[4]);
    EXPECT_EQ(ch["discord"]["incoming_secret"], kPlantedSecrets[5]);
    EXPECT_EQ(ch["slack"]["webhook_url"], kPlantedSecrets[6]);
    EXPECT_EQ(ch["line"]["channel_access_token"], kPlantedSecrets[7]);
    EXPECT_EQ(ch["line"]["incoming_secret"], kPlantedSecrets[8]);
    EXPECT_EQ(ch["webhook"]["incoming_secret"], kPlantedSecrets[9]);
    EXPECT_EQ(ch["webhook"]["outgoing_url"], kPlantedSecrets[10]);
    Json mcp = dz::load_json(rt.data / "mcp_servers.json")["servers"][0];
    EXPECT_EQ(mcp["headers"]["Authorization"], kPlantedSecrets[11]);
    EXPECT_EQ(mcp["env"]["API_KEY"], kPlantedSecrets[12]);
    EXPECT_FALSE(mcp.contains("headers_masked"));
    EXPECT_EQ(dz::load_json(rt.data / "web_security.json")["api_token"], kPlantedSecrets[13]);
    EXPECT_EQ(provider_slots("groq"), Json({kPlantedSecrets[1], "", kPlantedSecrets[2]}));

    // An empty bot token clears the stored one.
    EXPECT_TRUE(apply_advanced_setting("REMOTE_CONTROL_CONFIG", Json{{"bot_token", ""}}).ok);
    EXPECT_EQ(dz::load_json(rt.data / "telegram_remote.json")["bot_token"], "");
}

// One apply per row: the answer, and (for refusals) that no file it may write has changed.
struct ApplyCase {
    const char* kind;
    const char* name;
    Json value;
    bool ok;
    std::string message; // exact; a leading '~' means "contains"
    std::function<void(const TempRuntime&)> check = nullptr;
};

TEST_F(AdvancedSettings, ApplyCasesPerSettingKind) {
    dz::web::register_web_settings();
    register_remote_owners();
    fs::path new_root = rt.home / "Documents" / "dozude_work";
    fs::path new_quarantine = rt.work / "held_files";
    rt.write(rt.work / "outputs" / "keep.txt", "user file");
    rt.write(rt.work / "quarantine" / "old.txt", "quarantined file");
    const std::vector<ApplyCase> cases = {
        {"bool", "MIC_MUTED", "false", true, "MIC_MUTED = True",
         [](const TempRuntime&) { EXPECT_EQ(dz::settings::live_setting_value("MIC_MUTED"), true); }},
        {"bool", "MIC_MUTED", 0, true, "MIC_MUTED = False"},
        {"int", "CAMERA_AI_COOLDOWN", -5, true, "CAMERA_AI_COOLDOWN = 0"},
        {"int", "CAMERA_AI_COOLDOWN", "12", true, "CAMERA_AI_COOLDOWN = 12",
         [](const TempRuntime&) { EXPECT_EQ(dz::settings::live_setting_value("CAMERA_AI_COOLDOWN"), 12); }},
        {"int", "CAMERA_AI_COOLDOWN", "abc", false,
         "CAMERA_AI_COOLDOWN update failed: invalid integer: 'abc'"},
        {"int", "CAMERA_AI_COOLDOWN", true, false, "~CAMERA_AI_COOLDOWN update failed: expects an integer"},
        {"float", "last_camera_ai_time", 12.345, true, "last_camera_ai_time = 12.35"},
        {"float", "last_camera_ai_time", "soon", false,
         "last_camera_ai_time update failed: invalid number: 'soon'"},
        {"float", "last_camera_ai_time", -1, false, "~must not be negative"},
        {"str", "AI_PROVIDER", " claude ", true, "AI_PROVIDER = anthropic"},
        {"str", "AI_PROVIDER", "", false, "AI_PROVIDER cannot be empty"},
        {"str", "AI_PROVIDER", "browser_use", false, "provider is not chat-capable: browser_use"},
        {"str", "AI_PROVIDER", 5, false, "AI_PROVIDER update failed: AI_PROVIDER expects a text"},
        {"str", "AI_MODEL", "claude-x", true, "AI_MODEL(anthropic) = claude-x"},
        {"str", "AI_MODEL", "", false, "AI_MODEL cannot be empty"},
        {"provider keys", "API_PROVIDER_CONFIG",
         Json{{"provider", "groq"}, {"api_keys", {"__KEEP__", "", "gsk-new"}}}, true,
         "groq configured with API key; now set as active provider",
         [](const TempRuntime&) {
             Json slots = dz::load_json(dz::providers::apikey_file_path())["providers"]["groq"]["api_keys"];
             EXPECT_EQ(slots, Json({kPlantedSecrets[1], "", "gsk-new"}));
         }},
        {"provider keys", "API_PROVIDER_CONFIG",
         Json{{"provider", "openai"}, {"api_key", "__KEEP__"}, {"make_active", false}}, true,
         "openai configured with API key",
         [](const TempRuntime&) {
             Json slots = dz::load_json(dz::providers::apikey_file_path())["providers"]["openai"]["api_keys"];
             EXPECT_EQ(slots, Json({"", kPlantedSecrets[0], ""}));
         }},
        {"provider keys", "API_PROVIDER_CONFIG", "openai", false,
         "API_PROVIDER_CONFIG expects a JSON object"},
        {"provider keys", "API_PROVIDER_CONFIG", Json{{"provider", "openai"}, {"api_keys", "k"}}, false,
         "API_PROVIDER_CONFIG update failed: api_keys must be a list of texts"},
        {"provider keys", "API_PROVIDER_CONFIG", Json{{"provider", "openai"}, {"base_url", "file:///etc"}},
         false, "~base_url must start with http"},
        {"provider keys", "API_ROUTING_CONFIG", Json{{"provider_attempt_limit", 99}}, false,
         "API_ROUTING_CONFIG update failed: provider_attempt_limit must be between 1 and 24"},
        {"provider keys", "API_ROUTING_CONFIG", Json{{"selection_mode", "random"}}, true,
         "API routing updated",
         [](const TempRuntime&) {
             EXPECT_EQ(dz::providers::get_ai_routing_config()["selection_mode"], "random");
         }},
        {"security switches", "SECURITY_POLICY_CONFIG", Json{{"allow_file_delete", true}}, true,
         "security policy updated",
         [](const TempRuntime& rt) {
             EXPECT_EQ(dz::load_json(rt.data / "security_policy.json")["allow_file_delete"], true);
         }},
        {"security switches", "SECURITY_POLICY_CONFIG", Json{{"allow_file_delete", Json::array({1})}}, false,
         "~allow_file_delete must be true or false"},
        {"security switches", "SECURITY_POLICY_CONFIG", Json{{"quarantine_dir", "/etc/dozude_q"}}, false,
         "~SECURITY_POLICY_CONFIG update failed: quarantine folder:"},
        {"security switches", "SECURITY_POLICY_CONFIG", Json{{"quarantine_dir", new_quarantine.string()}},
         true, "security policy updated",
         [new_quarantine](const TempRuntime& rt) {
             EXPECT_TRUE(fs::is_directory(new_quarantine));
             EXPECT_EQ(dz::testing::read_file(rt.work / "quarantine" / "old.txt"), "quarantined file");
         }},
        {"security switches", "WEB_SECURITY_CONFIG",
         Json{{"require_token_for_api", false}, {"api_token", "__KEEP__"}}, true, "web security updated",
         [](const TempRuntime& rt) {
             Json web = dz::load_json(rt.data / "web_security.json");
             EXPECT_EQ(web["require_token_for_api"], false);
             EXPECT_EQ(web["api_token"], kPlantedSecrets[13]);
         }},
        {"security switches", "WEB_SECURITY_CONFIG", Json{{"enable_public_tunnel", {{"a", 1}}}}, false,
         "~enable_public_tunnel must be true or false"},
        {"storage", "WORK_ROOT_CONFIG", "", false, "WORK_ROOT cannot be empty"},
        {"storage", "WORK_ROOT_CONFIG", Json{{"work_root", "/etc"}}, false,
         "WORK_ROOT cannot point to a protected system path"},
        {"storage", "WORK_ROOT_CONFIG", Json{{"work_root", new_root.string()}}, true,
         "WORK_ROOT = " + new_root.string(),
         [new_root](const TempRuntime& rt) {
             EXPECT_TRUE(fs::is_directory(new_root / "outputs"));
             EXPECT_EQ(dz::work_root(), new_root);
             EXPECT_EQ(dz::testing::read_file(rt.work / "outputs" / "keep.txt"), "user file");
         }},
        {"storage", "WORK_ROOT_CONFIG", 7, false, "~WORK_ROOT_CONFIG update failed"},
        {"remote control", "REMOTE_CONTROL_CONFIG", Json{{"enabled", false}, {"bot_token", "__KEEP__"}}, true,
         "Telegram remote updated",
         [](const TempRuntime& rt) {
             Json tg = dz::load_json(rt.data / "telegram_remote.json");
             EXPECT_EQ(tg["enabled"], false);
             EXPECT_EQ(tg["bot_token"], kPlantedSecrets[3]);
             EXPECT_EQ(tg["last_update_id"], 7);
         }},
        {"remote control", "REMOTE_CONTROL_CONFIG", Json{{"allowed_chat_id", Json::object()}}, false,
         "REMOTE_CONTROL_CONFIG update failed: allowed_chat_id must be a text"},
        {"remote control", "REMOTE_CONTROL_CONFIG", "on", false,
         "REMOTE_CONTROL_CONFIG expects a JSON object"},
        {"remote control", "REMOTE_CHANNELS_CONFIG", Json{{"channels", {{"slack", {{"webhook_url", 5}}}}}},
         false, "REMOTE_CHANNELS_CONFIG update failed: slack.webhook_url must be a text"},
        {"remote control", "MCP_SERVERS_CONFIG", Json{{"servers", "example"}}, false,
         "MCP_SERVERS_CONFIG update failed: servers must be a list"},
        {"remote control", "STOP_CURRENT_TASK", "", false, "目前沒有可停止的任務"},
        {"other", "NO_SUCH_SETTING", 1, false, "NO_SUCH_SETTING is not a supported setting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.name + " " + c.value.dump());
        std::vector<std::string> before;
        for (const auto& f : dz::settings::files_written_by(c.name)) {
            before.push_back(read_or_missing(f));
            before.push_back(read_or_missing(f.string() + ".bak"));
        }
        SettingResult r = apply_advanced_setting(c.name, c.value);
        EXPECT_EQ(r.ok, c.ok);
        if (!c.message.empty() && c.message[0] == '~')
            EXPECT_NE(r.message.find(c.message.substr(1)), std::string::npos) << r.message;
        else
            EXPECT_EQ(r.message, c.message);
        if (!c.ok) {
            std::vector<std::string> after;
            for (const auto& f : dz::settings::files_written_by(c.name)) {
                after.push_back(read_or_missing(f));
                after.push_back(read_or_missing(f.string() + ".bak"));
            }
            EXPECT_EQ(after, before) << "a refused apply changed a file";
        }
        if (c.check) c.check(rt);
    }
}

// An owner that fails after writing one of its two files: both files (and their backups) are put back.
TEST_F(AdvancedSettings, AFailedSaveLeavesNoFileHalfWritten) {
    const std::function<SettingResult(const Json&)> failing[] = {
        [](const Json&) {
            dz::save_json(dz::data_file("telegram_remote.json"), Json{{"bot_token", "half"}});
            return SettingResult{false, "second file could not be written"};
        },
        [](const Json&) -> SettingResult {
            dz::save_json(dz::data_file("telegram_remote.json"), Json{{"bot_token", "half"}});
            dz::save_json(dz::data_file("remote_channels.json"), Json{{"channels", Json::object()}});
            throw std::runtime_error("disk full");
        },
    };
    for (const auto& save : failing) {
        dz::settings::register_setting_owner("REMOTE_CONTROL_CONFIG", {.save = save});
        std::vector<std::string> before;
        for (const auto& f : dz::settings::files_written_by("REMOTE_CONTROL_CONFIG"))
            for (const auto& p : {f, fs::path(f.string() + ".bak")})
                before.push_back(read_or_missing(p));
        SettingResult r = apply_advanced_setting("REMOTE_CONTROL_CONFIG", Json{{"enabled", false}});
        EXPECT_FALSE(r.ok);
        std::vector<std::string> after;
        for (const auto& f : dz::settings::files_written_by("REMOTE_CONTROL_CONFIG"))
            for (const auto& p : {f, fs::path(f.string() + ".bak")})
                after.push_back(read_or_missing(p));
        EXPECT_EQ(after, before);
    }
    dz::settings::reset_settings_registry();
    SettingResult r = apply_advanced_setting("REMOTE_CONTROL_CONFIG", Json{{"enabled", false}});
    EXPECT_EQ(r.message, "REMOTE_CONTROL_CONFIG update failed: not available in this build");
}

// The whole payload against a fixture, with the values that differ from run to run replaced.
TEST_F(AdvancedSettings, PayloadMatchesGoldenFixture) {
    dz::web::register_web_settings();
    Json payload = get_advanced_settings_payload();
    std::string text = payload.dump(2);
    text = dz::replace_all(text, rt.root.string(), "<ROOT>");
    Json normal = Json::parse(text);
    for (auto& [k, v] : normal["runtime_activity"].items())
        if (k.find("time") != std::string::npos || k.find("_at") != std::string::npos || k == "elapsed_sec")
            v = "<time>";
    for (auto& item : normal["web_links"])
        item = "<volatile>";
    normal["remote_control"]["public_url"] = "<volatile>";
    const fs::path fixture = fs::path(DOZUDE_TEST_SOURCE_DIR) / "fixtures" / "settings_payload.json";
    if (std::getenv("DOZUDE_UPDATE_GOLDEN")) {
        std::ofstream(fixture) << dz::pretty_json(normal) << "\n";
        GTEST_SKIP() << "fixture written";
    }
    std::ifstream in(fixture);
    ASSERT_TRUE(in) << fixture;
    Json expected = Json::parse(in);
    EXPECT_EQ(normal, expected) << dz::pretty_json(normal);
}

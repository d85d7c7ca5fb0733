#include "velk_terminal/browser/ipc_codec.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace velk_terminal::browser::types;
using velk_terminal::browser::ipc_codec::decode_error_report;
using velk_terminal::browser::ipc_codec::decode_event_line;
using velk_terminal::browser::ipc_codec::encode_command_line;
using velk_terminal::browser::ipc_codec::IpcDecodeError;
using velk_terminal::browser::ipc_codec::preview;
using Kind = IpcDecodeError::Kind;

struct EncodeCase {
    BrowserCommand command;
    std::string line;
};

TEST(BrowserIpcCodec, EncodesCommandsAsSortedCompactLines) {
    const std::vector<EncodeCase> cases = {
        {command::CreateTab{"t1", "about:blank"},
         R"([BROWSER_CMD]{"data":{"tab_id":"t1","url":"about:blank"},"type":"create_tab","version":1})"},
        {command::Shutdown{}, R"([BROWSER_CMD]{"data":{},"type":"shutdown","version":1})"},
        // "script" sorts before "tab_id"; a line break, a quote and a backslash
        // are escaped, a control character as lower-case \u, non-ASCII as UTF-8.
        {command::ExecuteJs{"t", "a\n\"b\\\x1b café"},
         R"([BROWSER_CMD]{"data":{"script":"a\n\"b\\\u001b café","tab_id":"t"},"type":"execute_js","version":1})"},
        {command::Navigate{"t", "https://example.com/"},
         R"([BROWSER_CMD]{"data":{"tab_id":"t","url":"https://example.com/"},"type":"navigate","version":1})"},
        {command::GoForward{"t"}, R"([BROWSER_CMD]{"data":{"tab_id":"t"},"type":"go_forward","version":1})"},
    };
    for (const auto& c : cases) {
        const auto line = encode_command_line(c.command);
        ASSERT_TRUE(line) << line.error().message;
        EXPECT_EQ(*line, c.line + "\n");
    }
}

TEST(BrowserIpcCodec, RefusesToEncodeAFieldThatIsNotUtf8) {
    const auto line = encode_command_line(command::ExecuteJs{"t", "bad \xff byte"});
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().kind, base::ErrorKind::invalid_input);
}

TEST(BrowserIpcCodec, LinesWithoutTheEventPrefixAreNoMessage) {
    for (const std::string line : {" [BROWSER_EVENT]{}", "[BROWSER_EVENT", "", "loading https://example.com ...",
                                   "[browser_event]{\"type\":\"exited\",\"data\":{\"code\":0}}"}) {
        const auto decoded = decode_event_line(line);
        ASSERT_TRUE(decoded) << line;
        EXPECT_EQ(*decoded, std::nullopt) << line;
    }
}

struct DecodeCase {
    std::string json;
    BrowserEvent event;
};

TEST(BrowserIpcCodec, DecodesEveryEventAndItsDefaults) {
    const std::vector<DecodeCase> cases = {
        {R"({"type":"started","data":{"pid":512}})", event::Started{512}},
        {R"({"type":"started","data":{"pid":512},"version":1})", event::Started{512}},
        {R"(  {"data":{"pid":512},"type":"started"}  )", event::Started{512}},
        // Only a non-negative integer is a version to check.
        {R"({"version":"2","type":"started","data":{"pid":1}})", event::Started{1}},
        {R"({"version":2.0,"type":"started","data":{"pid":1}})", event::Started{1}},
        {R"({"version":-1,"type":"started","data":{"pid":1}})", event::Started{1}},
        {R"({"type":"page_loaded","data":{"url":"u","title":"t","timestamp":-5}})", event::PageLoaded{"u", "t", -5}},
        {R"({"type":"ad_blocked","data":{"url":"u","count":4294967295}})", event::AdBlocked{"u", 4294967295u}},
        {R"({"type":"content_extracted","data":{"url":"u","title":"t","html":"<p>"}})",
         event::ContentExtracted{"u", "t", "", "<p>", {}, {}}},
        {R"({"type":"content_extracted","data":{"url":"u","title":"t","html":"h","text":"x","images":["a","b"],)"
         R"("metadata":{"k":"v"}}})",
         event::ContentExtracted{"u", "t", "x", "h", {"a", "b"}, {{"k", "v"}}}},
        {R"({"type":"content_scraped","data":{"title":"t","html":"h","timestamp":9}})",
         event::ContentScraped{"t", "h", 9}},
        {R"({"type":"network_request","data":{"url":"u","method":"GET","headers":{"a":"b"},"timestamp":1}})",
         event::NetworkRequest{"u", "GET", {{"a", "b"}}, 1}},
        {R"({"type":"resource_loaded","data":{"url":"u","status_code":404,"content_type":null,)"
         R"("size":18446744073709551615}})",
         event::ResourceLoaded{"u", 404, std::nullopt, 18446744073709551615u}},
        {R"({"type":"screenshot","data":{"url":"u","png_base64":"iVBO"}})", event::Screenshot{"u", "iVBO"}},
        {R"({"type":"js_result","data":{"result":"r","error":"e"}})", event::JsResult{"r", "e"}},
        {R"({"type":"error","data":{"error_text":"boom","error_code":7}})", event::Error{"boom", 7, std::nullopt}},
        {R"({"type":"error","data":{"message":"m","code":-2,"url":"u"}})", event::Error{"m", -2, "u"}},
        {R"({"type":"error","data":{}})", event::Error{"", std::nullopt, std::nullopt}},
        {R"({"type":"stats_update","data":{}})", event::StatsUpdate{0, 0}},
        {R"({"type":"exited","data":{"code":-9}})", event::Exited{-9}},
        // Unknown members, in "data" and beside it, are ignored; a repeated one keeps its last value.
        {R"({"type":"exited","data":{"code":1,"extra":[1]},"tab":"x","code":3})", event::Exited{1}},
        {R"({"type":"exited","data":{"code":1,"code":2}})", event::Exited{2}},
        {R"(["exited",{"code":0}])", event::Exited{0}},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_event_line("[BROWSER_EVENT]" + c.json);
        ASSERT_TRUE(decoded) << c.json << ": " << decoded.error().text();
        ASSERT_TRUE(*decoded) << c.json;
        EXPECT_EQ(**decoded, c.event) << c.json;
    }
}

struct RefusalCase {
    std::string json;
    Kind kind;
    std::string names;  // what the error text must name
};

TEST(BrowserIpcCodec, RefusesBadEventLinesWithAReason) {
    const std::vector<RefusalCase> cases = {
        {"", Kind::invalid_json, "Invalid JSON: "},
        {"   ", Kind::invalid_json, "Invalid JSON: "},
        {R"({"type":"exited","data":{"code":0}} x)", Kind::invalid_json, "Invalid JSON: "},
        {std::string(100'000, '['), Kind::invalid_json, "nested deeper"},
        // The version is checked before anything else.
        {R"({"version":2,"type":"page_closed"})", Kind::unsupported_version, "Unsupported protocol version: 2"},
        {R"({"version":0})", Kind::unsupported_version, "Unsupported protocol version: 0"},
        {R"({"version":1099511627776,"type":"exited","data":{"code":0}})", Kind::unsupported_version,
         "Unsupported protocol version: 1099511627776"},
        {R"({"data":{}})", Kind::invalid_json, "`type`"},
        {R"({"type":"exited"})", Kind::invalid_json, "`data`"},
        {R"({"type":"page_closed","data":{}})", Kind::invalid_json, "unknown variant `page_closed`"},
        {R"({"type":"page_closed","data":{}})", Kind::invalid_json, "`content_extracted`"},
        {R"({"type":7,"data":{}})", Kind::invalid_json, "number"},
        {R"({"type":"exited","data":null})", Kind::invalid_json, "null"},
        {R"({"type":"exited","data":[0]})", Kind::invalid_json, "array"},
        {R"({"type":"exited","data":"x"})", Kind::invalid_json, "string"},
        {R"(["exited",{"code":0},1])", Kind::invalid_json, "length 3"},
        {R"(["exited"])", Kind::invalid_json, "length 1"},
        {R"("exited")", Kind::invalid_json, "string"},
        {"null", Kind::invalid_json, "null"},
        {R"({"type":"started","data":{}})", Kind::invalid_json, "missing field `pid`"},
        {R"({"type":"started","data":{"pid":-1}})", Kind::invalid_json, "`pid`"},
        {R"({"type":"started","data":{"pid":3.0}})", Kind::invalid_json, "`pid`"},
        {R"({"type":"started","data":{"pid":1e3}})", Kind::invalid_json, "`pid`"},
        {R"({"type":"started","data":{"pid":4294967296}})", Kind::invalid_json, "`pid`"},
        {R"({"type":"started","data":{"pid":"512"}})", Kind::invalid_json, "`pid`"},
        {R"({"type":"resource_loaded","data":{"url":"u","status_code":65536,"size":1}})", Kind::invalid_json,
         "`status_code`"},
        {R"({"type":"exited","data":{"code":2147483648}})", Kind::invalid_json, "`code`"},
        {R"({"type":"content_extracted","data":{"url":"u","title":"t","html":"h","text":null}})", Kind::invalid_json,
         "`text`"},
        {R"({"type":"content_extracted","data":{"url":"u","title":"t","html":"h","images":[1]}})", Kind::invalid_json,
         "`images`"},
        {R"({"type":"network_request","data":{"url":"u","method":"GET","headers":{"a":1},"timestamp":1}})",
         Kind::invalid_json, "`headers`"},
        {R"({"type":"page_loaded","data":{"url":5,"title":"t","timestamp":1}})", Kind::invalid_json, "`url`"},
        {R"({"type":"error","data":{"message":"a","error_text":"b"}})", Kind::invalid_json, "given twice"},
        {R"({"type":"error","data":{"code":1,"error_code":2}})", Kind::invalid_json, "given twice"},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_event_line("[BROWSER_EVENT]" + c.json);
        ASSERT_FALSE(decoded) << c.json.substr(0, 80);
        EXPECT_EQ(decoded.error().kind(), c.kind) << c.json.substr(0, 80);
        EXPECT_NE(decoded.error().text().find(c.names), std::string::npos)
            << c.json.substr(0, 80) << " -> " << decoded.error().text();
    }
}

// Cut and damaged event lines: every one is read or refused, none crashes.
TEST(BrowserIpcCodec, SurvivesRandomlyDamagedLines) {
    const std::vector<std::string> seeds = {
        R"([BROWSER_EVENT]{"type":"content_extracted","data":{"url":"u","title":"t","html":"h","images":["a"],)"
        R"("metadata":{"k":"v"}},"version":1})",
        R"([BROWSER_EVENT]["error",{"error_text":"x","error_code":-1,"url":"u"}])",
        R"([BROWSER_EVENT]{"type":"resource_loaded","data":{"url":"u","status_code":200,"size":1}})",
    };
    std::mt19937 random(8);
    for (int round = 0; round < 5000; ++round) {
        std::string line = seeds[random() % seeds.size()];
        switch (random() % 3) {
            case 0: line.resize(random() % (line.size() + 1)); break;
            case 1: line[15 + random() % (line.size() - 15)] = static_cast<char>(random()); break;
            default: line.insert(15 + random() % (line.size() - 15), line.substr(random() % line.size()));
        }
        const auto decoded = decode_event_line(line);
        if (!decoded) {
            const auto text = decoded.error().text();
            EXPECT_TRUE(text.starts_with("Invalid JSON: ") || text.starts_with("Unsupported protocol version: "))
                << text;
        }
    }
}

TEST(BrowserIpcCodec, ReportsShowABoundedPreviewOnWholeCharacters) {
    const std::string exact(200, 'a');
    EXPECT_EQ(preview(exact), exact);
    const std::string longer(250, 'b');
    EXPECT_EQ(preview(longer), std::string(200, 'b') + "...");
    // "é" is two bytes; the one straddling byte 200 is left out whole.
    const std::string straddling = std::string(199, 'c') + "é" + "tail";
    EXPECT_EQ(preview(straddling), std::string(199, 'c') + "...");

    const auto error = IpcDecodeError::invalid_json("expected value");
    EXPECT_EQ(decode_error_report("Failed to decode event from Velk Browser", "[BROWSER_EVENT]{", error),
              "Failed to decode event from Velk Browser: Invalid JSON: expected value - preview: [BROWSER_EVENT]{");
    EXPECT_EQ(IpcDecodeError::unsupported_version(2).text(), "Unsupported protocol version: 2");
}

}  // namespace

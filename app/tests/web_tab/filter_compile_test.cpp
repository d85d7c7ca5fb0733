// The content rules as WebKitGTK's own compiler takes them: the block rules
// and the hiding rule must stay inside the regular-expression subset the web
// engine accepts, or every tab would load without them.

#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "velk_terminal/web_tab/blocking.hpp"
#include "velk_testing/support.hpp"

namespace {

namespace blocking = velk_terminal::web_tab::blocking;

struct Compiled {
    GMainLoop* loop = nullptr;
    WebKitUserContentFilter* filter = nullptr;
    std::string error;
};

// Saves `rules` under `id` into a store in `folder` and waits for the answer.
Compiled compile(const std::filesystem::path& folder, const std::string& id, const std::string& rules) {
    Compiled out;
    // The engine answers on the main context, the one its run loop drives.
    out.loop = g_main_loop_new(nullptr, FALSE);
    const guint patience = g_timeout_add_seconds(
        60,
        +[](gpointer data) {
            auto* compiled = static_cast<Compiled*>(data);
            compiled->error = "no answer from the content-filter store";
            g_main_loop_quit(compiled->loop);
            return G_SOURCE_REMOVE;
        },
        &out);
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder.c_str());
    GBytes* source = g_bytes_new(rules.data(), rules.size());
    webkit_user_content_filter_store_save(
        store, id.c_str(), source, nullptr,
        +[](GObject* object, GAsyncResult* result, gpointer data) {
            auto* compiled = static_cast<Compiled*>(data);
            GError* error = nullptr;
            compiled->filter =
                webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(object), result, &error);
            if (error) {
                compiled->error = error->message;
                g_error_free(error);
            }
            g_main_loop_quit(compiled->loop);
        },
        &out);
    g_main_loop_run(out.loop);
    if (out.error != "no answer from the content-filter store") g_source_remove(patience);
    g_bytes_unref(source);
    g_object_unref(store);
    g_main_loop_unref(out.loop);
    return out;
}

TEST(ContentRulesInWebKit, TheBuiltInRulesCompileAndABrokenRuleIsRefused) {
    const base::PrivateTempDir dir = velk_testing::ok(base::PrivateTempDir::create());
    const auto rules = blocking::content_rules();
    const Compiled built = compile(dir.path(), blocking::rule_list_id(rules), rules);
    EXPECT_EQ(built.error, "");
    ASSERT_NE(built.filter, nullptr);
    EXPECT_STREQ(webkit_user_content_filter_get_identifier(built.filter), blocking::rule_list_id(rules).c_str());
    webkit_user_content_filter_unref(built.filter);

    // A quantifier with a count is outside the engine's subset.
    const Compiled broken = compile(dir.path(), "broken",
                                    R"([{"trigger":{"url-filter":"^https?://a{2}\\.test/"},"action":{"type":"block"}}])");
    EXPECT_EQ(broken.filter, nullptr);
    EXPECT_NE(broken.error, "");
}

}  // namespace

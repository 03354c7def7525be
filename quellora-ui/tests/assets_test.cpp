// Serving the embedded panel (policy, names, types), UTF-8 repair and the quit
// timer.
#include "quellora_ui/assets.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quellora_ui/quit_timer.hpp"

namespace assets = quellora_ui::assets;
using namespace std::chrono_literals;

// The cases go from a plain head to none: an upper-case <HEAD> with an attribute still counts,
// <header> must not be taken for <head>, and without a head the policy follows <html>, then the
// doctype, then comes first of all.
TEST(PanelAssets, PutsThePolicyFirstInTheHead) {
  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                           std::string(assets::policy) + "\">";
  const std::pair<std::string, std::string> cases[] = {
      {"<!doctype html><html><head><title>Q</title></head></html>",
       "<!doctype html><html><head>" + meta + "<title>Q</title></head></html>"},
      {"<html>\n<HEAD lang=\"en\">\n<script src=x></script>",
       "<html>\n<HEAD lang=\"en\">" + meta + "\n<script src=x></script>"},
      {"<html><body><header>x</header></body></html>",
       "<html>" + meta + "<body><header>x</header></body></html>"},
      {"<!DOCTYPE html>\n<p>x", "<!DOCTYPE html>" + meta + "\n<p>x"},
      {"<p>x", meta + "<p>x"},
  };
  for (const auto& [page, served] : cases) EXPECT_EQ(assets::with_policy(page), served) << page;
  // Pins the exact text, so a change to the policy has to be made here as well.
  EXPECT_EQ(assets::policy,
            "default-src 'self'; connect-src 'self' ws:; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:");
}

TEST(PanelAssets, NamesOnlyFilesInsideThePanel) {
  // An empty path and "/" both mean the start page. Segments that are empty, "." or ".." give no
  // name, even where "/assets/../index.html" would end inside the panel.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/", "index.html"},           {"", "index.html"},
      {"/index.html", "index.html"}, {"/assets/index-3f2a.js", "assets/index-3f2a.js"},
      {"/../secret", std::nullopt},  {"/assets/../index.html", std::nullopt},
      {"/a//b", std::nullopt},       {"/./a", std::nullopt},
      {"/assets/", std::nullopt},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(assets::asset_name(path), name) << path;
  EXPECT_EQ(assets::content_type("index.html"), "text/html; charset=utf-8");
  // The extension is matched without regard to case.
  EXPECT_EQ(assets::content_type("assets/index-3f2a.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(assets::content_type("data.json"), "application/json");
  EXPECT_EQ(assets::content_type("font.woff2"), "font/woff2");
  // Without an extension the type falls back to plain bytes.
  EXPECT_EQ(assets::content_type("README"), "application/octet-stream");
}

TEST(QuitTimer, RunsOnceAfterTheDelay) {
  std::atomic<int> runs{0};
  const auto started = std::chrono::steady_clock::now();
  // Atomic, because the timer's thread writes it while the test's thread reads.
  std::atomic<std::chrono::steady_clock::time_point> ran{};
  quellora_ui::start_quit_timer(100ms, [&] {
    // Stored before the count goes up, so once `runs` is 1 the time is there to read.
    ran = std::chrono::steady_clock::now();
    ++runs;
  });
  // Polls for up to 10 s instead of sleeping a fixed time, so a slow machine does not fail the
  // test.
  for (auto until = started + 10s; runs == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(runs, 1);
  // `started` was taken before the timer began, so load can only lengthen the difference.
  EXPECT_GE(ran.load() - started, 100ms);
  EXPECT_EQ(quellora_ui::quit_delay, 1500ms);
}

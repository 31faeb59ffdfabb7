// A loopback site for tests of crawls that must agree: its pages are reached
// by paths of different lengths and answered in an order that differs from
// crawl to crawl (see AgreementSite).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/test_server.h"

namespace mlk::testing {

// A site whose pages are reached by paths of different lengths, answered in
// an order that differs from crawl to crawl. The start /d/0 links to a chain
// /c/1 → … → /c/12, to a shortcut /s that links to /c/3 and /c/10, and to
// /w/0 … /w/4 of a web of 60 pages /w/i that link to three others each (a
// fixed draw). Every answer waits 0 to 20 ms at random; /s waits besides,
// when asked, until /c/<stall_until> is requested and then 100 ms more (2 s
// at most), so that the chain is handled past the shortcut's targets before
// the shortcut's links arrive. The sitemap lists /o/1 and /o/2, which no link
// reaches: /o/1 → /o/3 → /o/4, /o/2 → /o/4 and /c/8. robots.txt disallows
// GPTBot.
class AgreementSite {
 public:
  explicit AgreementSite(TestServer& server) : server_(server) {
    auto add = [this](const std::string& from, const std::string& to) { links_[from].push_back(to); };
    links_["/d/0"];
    add("/d/0", "/c/1");
    add("/d/0", "/s");
    for (int i = 1; i < 12; ++i) add("/c/" + std::to_string(i), "/c/" + std::to_string(i + 1));
    links_["/c/12"];
    add("/s", "/c/3");
    add("/s", "/c/10");
    std::mt19937 draw(7);
    for (int i = 0; i < 5; ++i) add("/d/0", "/w/" + std::to_string(i));
    for (int i = 0; i < 60; ++i) {
      links_["/w/" + std::to_string(i)];
      for (int k = 0; k < 3; ++k) add("/w/" + std::to_string(i), "/w/" + std::to_string(draw() % 60));
    }
    add("/o/1", "/o/3");
    add("/o/3", "/o/4");
    add("/o/2", "/o/4");
    add("/o/2", "/c/8");
    links_["/o/4"];
    sitemap_ = {"/o/1", "/o/2"};

    server.server.Get("/robots.txt", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("User-agent: GPTBot\nDisallow: /\n", "text/plain");
    });
    server.server.Get("/sitemap.xml", [this](const httplib::Request&, httplib::Response& res) {
      std::string xml = "<urlset>";
      for (const std::string& path : sitemap_) xml += "<url><loc>" + server_.url(path) + "</loc></url>";
      res.set_content(xml + "</urlset>", "application/xml");
    });
    server.server.Get(R"(/[a-z]/?\d*)", [this](const httplib::Request& req, httplib::Response& res) {
      auto page = links_.find(req.path);
      if (page == links_.end()) {
        res.status = 404;
        return;
      }
      thread_local std::mt19937 jitter{std::random_device{}()};
      std::this_thread::sleep_for(std::chrono::milliseconds(jitter() % 21));
      if (req.path == "/s" && stall_until > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // Requests of earlier crawls of the same server do not count.
        const std::string target = "/c/" + std::to_string(stall_until.load());
        const int before = server_.hits(target);
        while (server_.hits(target) == before && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      std::string body = "<html><head><title>Page " + req.path + " of the agreement site</title></head><body>";
      for (const std::string& to : page->second) body += "<a href=" + to + ">" + to + "</a> ";
      res.set_content(body + "</body></html>", "text/html; charset=utf-8");
    });
  }

  // The shortest click depth of every page the crawl must fetch under
  // `max_depth`: a breadth-first search from the start, then one from the
  // sitemap pages it did not reach, over the pages it did not reach.
  std::map<std::string, std::uint32_t> depths(std::uint32_t max_depth) const {
    std::map<std::string, std::uint32_t> depth;
    std::deque<std::string> queue;
    auto search = [&] {
      while (!queue.empty()) {
        const std::string page = queue.front();
        queue.pop_front();
        if (depth[page] >= max_depth) continue;
        for (const std::string& to : links_.at(page)) {
          if (depth.emplace(to, depth[page] + 1).second) queue.push_back(to);
        }
      }
    };
    depth["/d/0"] = 0;
    queue.push_back("/d/0");
    search();
    for (const std::string& root : sitemap_) {
      if (depth.emplace(root, 0).second) queue.push_back(root);
    }
    search();
    return depth;
  }

  // 0: /s does not wait.
  std::atomic<int> stall_until{0};

 private:
  TestServer& server_;
  std::map<std::string, std::vector<std::string>> links_;
  std::vector<std::string> sitemap_;
};

}  // namespace mlk::testing

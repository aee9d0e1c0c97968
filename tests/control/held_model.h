// A model for control tests: it answers at once with one streamed delta,
// or, while held, waits until released or cancelled, so that a test can
// keep a prompt running.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "engine/model.h"
#include "llm/types.h"

namespace kestro::control::testing {

class HeldModel final : public engine::Model {
 public:
  // Answers `text`, followed by " <n>" for the n-th send when numbered.
  explicit HeldModel(std::string text = "answer", bool numbered = false,
                     llm::Usage usage = {.PromptTokens = 10, .CompletionTokens = 2, .TotalTokens = 12})
      : text_(std::move(text)), numbered_(numbered), usage_(usage) {}

  Result<provider::Built> Build(const provider::Request&) override {
    provider::Built built;
    built.URL = "scripted:";
    built.Body = "{}";
    built.Format = "scripted";
    return built;
  }
  std::string Format() const override { return "scripted"; }

  Result<provider::Response> Send(const Context& ctx, const provider::Built&,
                                  const provider::DeltaCallback& on_delta) override {
    // Registered before the lock is taken, so that it is dropped after the
    // lock is released: dropping waits for a running callback.
    auto wake = ctx.OnCancel([this] {
      std::lock_guard inner(mu_);
      cv_.notify_all();
    });
    int n = 0;
    {
      std::unique_lock lock(mu_);
      n = ++sends_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_ || ctx.Done(); });
      if (ctx.Done()) return Fail(*ctx.Err());
    }
    llm::Message reply;
    reply.Role = llm::kRoleAssistant;
    reply.Parts.push_back(
        llm::Part{.Type = llm::kPartText, .Text = numbered_ ? text_ + " " + std::to_string(n) : text_});
    reply.FinishReason = llm::kFinishStop;
    if (on_delta) on_delta(provider::Delta{provider::kDeltaText, reply.Text()});
    provider::Response response;
    response.Usage = usage_;
    reply.Usage = response.Usage;
    response.Message = std::move(reply);
    return response;
  }

  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void WaitSends(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sends_ >= n; });
  }

 private:
  const std::string text_;
  const bool numbered_;
  const llm::Usage usage_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int sends_ = 0;
};

}  // namespace kestro::control::testing

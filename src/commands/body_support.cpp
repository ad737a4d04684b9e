#include "commands/body_support.hpp"

#include <future>

#include <boost/json/parse.hpp>
#include <boost/json/string.hpp>

#include "platform/opener.hpp"
#include "records/strict_reader.hpp"
#include "records/writers.hpp"

namespace vellmora::commands {

void ReplyChannel::resolve_json(std::string text) {
  // Our writers produce the text, so it parses; the object keeps the
  // writers' key order.
  // The service's own data inside a snapshot may nest as deep as its reader
  // allowed; the parser's default of 32 levels would refuse such a reply.
  boost::json::parse_options options;
  options.max_depth = records::kMaxDocumentDepth;
  boost::json::error_code ec;
  boost::json::value parsed = boost::json::parse(text, ec, {}, options);
  if (ec) {
    reject(boost::json::string("reply could not be serialized"));
    return;
  }
  resolve(std::move(parsed));
}

}  // namespace vellmora::commands

namespace vellmora::commands::detail {

void Answer::json_text(std::string text) {
  if (reply_) reply_->resolve_json(std::move(text));
}

void Answer::value(boost::json::value value) {
  if (reply_) reply_->resolve(std::move(value));
}

void Answer::null() {
  if (reply_) reply_->resolve(nullptr);
}

void Answer::error(AppError error) {
  if (reply_) reply_->reject(encode_app_error(std::move(error)));
}

void Answer::frame_error(std::string text) {
  if (reply_) reply_->reject(boost::json::string(text));
}

std::expected<void, std::string> open_url_from_task(AppHandle& app, std::string url) {
  using Outcome = std::expected<void, std::string>;
  auto promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> outcome = promise->get_future();
  app.post([&app, promise, url = std::move(url)]() mutable {
    try {
      promise->set_value(app.opener().open_url(url));
    } catch (...) {
      promise->set_value(std::unexpected(std::string("opener failed")));
    }
  });
  try {
    // A shell that drops the posted work unrun (it is shutting down) breaks
    // the promise: that is a failure to open, not a hang.
    return outcome.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("the shell did not run the opener"));
  }
}

}  // namespace vellmora::commands::detail

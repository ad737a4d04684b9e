#include "engine/state.hpp"

#include "records/json_writer.hpp"

namespace vellmora::engine {

namespace {

void write_group_choice(records::JsonWriter& writer, const GroupChoice& choice) {
  writer.begin_object();
  writer.member("group", choice.group);
  writer.member("selected", choice.selected);
  writer.key("choices");
  writer.begin_array();
  for (const auto& name : choice.choices) writer.string(name);
  writer.end_array();
  writer.end_object();
}

void write_routes(records::JsonWriter& writer, const std::vector<GroupChoice>& routes) {
  writer.key("routes");
  writer.begin_array();
  for (const auto& route : routes) write_group_choice(writer, route);
  writer.end_array();
}

void write_plain_fields(records::JsonWriter& writer, const NodesSnapshot& nodes) {
  writer.member("loading", nodes.loading);
  writer.member("error", nodes.error);
  writer.member("subscription_synced_at", nodes.subscription_synced_at);
  writer.member("subscription_interval_seconds", nodes.subscription_interval_seconds);
  writer.member("testing", nodes.testing);
}

void write_delay(records::JsonWriter& writer, const std::string& name, const NodeDelay& delay) {
  writer.key(name);
  writer.begin_object();
  writer.member("status", delay.status);
  writer.member("ms", delay.ms);
  writer.end_object();
}

void write_nodes(records::JsonWriter& writer, const NodesSnapshot& nodes) {
  writer.begin_object();
  writer.member("revision", nodes.revision);
  write_routes(writer, nodes.routes);
  write_plain_fields(writer, nodes);
  writer.key("delays");
  writer.begin_object();
  for (const auto& [name, delay] : nodes.delays) write_delay(writer, name, delay);
  writer.end_object();
  writer.end_object();
}

}  // namespace

void DelayNotes::note(std::uint64_t revision, std::optional<std::string> name) {
  if (!notes_.empty() && notes_.back().first + 1 != revision) notes_.clear();
  if (notes_.size() == kKept) notes_.pop_front();
  notes_.emplace_back(revision, std::move(name));
}

std::optional<std::vector<const std::string*>> DelayNotes::set_between(std::uint64_t since,
                                                                       std::uint64_t until) const {
  if (since >= until) return std::vector<const std::string*>{};
  if (notes_.empty() || notes_.front().first > since + 1 || notes_.back().first != until)
    return std::nullopt;
  std::vector<const std::string*> names;
  for (auto note = notes_.end() - static_cast<std::ptrdiff_t>(until - since); note != notes_.end();
       ++note)
    if (note->second) names.push_back(&*note->second);
  return names;
}

std::string encode_nodes_snapshot(const NodesSnapshot& nodes) {
  records::JsonWriter writer(records::JsonWriter::Style::compact, 256);
  write_nodes(writer, nodes);
  return writer.take();
}

std::string encode_nodes_changes(const NodesSnapshot& nodes, const NodesChangeSet& changes) {
  records::JsonWriter writer(records::JsonWriter::Style::compact, 256);
  writer.begin_object();
  writer.member("revision", nodes.revision);
  writer.member("since", changes.since);
  if (changes.routes) write_routes(writer, nodes.routes);
  write_plain_fields(writer, nodes);
  if (changes.all_delays) {
    writer.key("delays");
    writer.begin_object();
    for (const auto& [name, delay] : nodes.delays) write_delay(writer, name, delay);
    writer.end_object();
  } else if (!changes.delays.empty()) {
    writer.key("delay_changes");
    writer.begin_object();
    for (const std::string* name : changes.delays) write_delay(writer, *name, nodes.delays.at(*name));
    writer.end_object();
  }
  writer.end_object();
  return writer.take();
}

void EngineProcess::release_control() noexcept {
  if (control.valid()) {
    // Best effort: a management process that has already ended makes the
    // write fail (EPIPE, SIGPIPE being ignored), which changes nothing.
    (void)platform::write_all(control.get(), "stop\n");
    control.reset();
  }
}

EngineProcess& EngineProcess::operator=(EngineProcess&& other) noexcept {
  if (this != &other) {
    release_control();
    child = std::move(other.child);
    control = std::move(other.control);
    controller = std::move(other.controller);
    core_config = std::move(other.core_config);
    routing = std::move(other.routing);
    on_step = std::move(other.on_step);
  }
  return *this;
}

EngineProcess::~EngineProcess() { release_control(); }

EngineState load_settings_at_setup(const std::filesystem::path& data_dir, std::uint64_t interval_seconds,
                                   std::optional<std::string> interval_warning) {
  EngineState state;
  state.routing = load_routing(data_dir);
  state.data_dir = data_dir;
  state.nodes.subscription_interval_seconds = interval_seconds;
  state.nodes.error = interval_warning;
  state.interval_warning = std::move(interval_warning);
  return state;
}

std::shared_ptr<SharedEngine> new_engine_mutex(EngineState state) {
  return std::make_shared<SharedEngine>(std::move(state));
}

}  // namespace vellmora::engine

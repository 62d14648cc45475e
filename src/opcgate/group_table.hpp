#pragma once
// The groups opcgate hosts on its OPC UA server: one folder per group below Objects, one Double
// variable per tag. It keeps the client writes that the model has not stepped with yet, so that
// neither the model's next answer nor a write arriving mid-step can undo them. The model port
// calls it from its thread, the OPC UA server's write handler from the server's threads.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "history_depth.hpp"
#include "opcua/server.hpp"
#include "state_file.hpp"

namespace opcgate {

class GroupTable {
  public:
    static constexpr const char* namespace_uri = "urn:workbench:opcgate";

    // Adds the gateway's namespace and installs the write handler on server. With a state file,
    // the groups saved there are hosted at once, BadWaitingForInitialData until their model
    // returns, and the file is replaced whenever a model registers or leaves; a file that cannot
    // be read costs one line on standard error and the gateway starts without groups. now gives
    // the source time stamp of every value the table publishes. Every variable a model serves
    // keeps `history` of its values for HistoryRead.
    explicit GroupTable(opcua::Server& server, const StateFile* state = nullptr,
                        std::function<opcua::DateTime()> now = opcua::DateTime::now,
                        HistoryDepth history = {});

    // A model serves group with tags in this order: creates the folder and the variables it
    // lacks, gives each served variable the access the model declares (read and write for the
    // tags in writable, read only for the others, dropping their pending writes) and the history
    // depth its sampling time (model seconds) gives, then publishes the values (with the writes
    // still pending laid over them), Good.
    void attach(const std::string& group, const std::vector<std::string>& tags,
                const std::vector<double>& values, const std::vector<std::string>& writable,
                double sampling_time = 1.0);
    // Takes the writes the model has not stepped with yet, to send with its next step.
    std::vector<std::pair<std::string, double>> take_writes(const std::string& group);
    // The model's answer to a step, in the order of its tags: published at once, one time stamp.
    void publish(const std::string& group, const std::vector<double>& values);
    // The model has left: its variables keep their values, UncertainLastUsableValue.
    void detach(const std::string& group);
    // Writes the state folder's file with what is published now (at an orderly stop, so that a
    // restarted gateway hosts the values of the last step); nothing without a state folder.
    void save_state();
    // Hands client writes of Double nodes that are no tag (the run control's) to handler.
    void route_other_writes(std::function<opcua::StatusCode(const opcua::NodeId&, double)> handler);

  private:
    struct Variable {
        std::string tag;
        opcua::NodeId node;
        double value = 0.0;
        // A client write not yet handed to the model.
        std::optional<double> pending;
        bool writable = true;
    };
    struct Group {
        std::vector<Variable> variables;
        std::unordered_map<std::string, std::size_t> by_tag;
        // Position of each of the serving model's tags in variables.
        std::vector<std::size_t> served;
        opcua::DateTime stamp{};
    };

    Group& create_group(const std::string& group);
    void restore(const std::vector<SavedGroup>& groups);
    static bool holds(const Group& group, const std::string& tag, double value);
    std::vector<SavedGroup> snapshot_locked() const;
    void save(const std::vector<SavedGroup>& groups);
    std::size_t variable_of(Group& group, const std::string& group_name, const std::string& tag,
                            double value, bool writable);
    void set_access(Variable& variable, bool writable);
    void publish_locked(Group& group, opcua::StatusCode status);
    opcua::StatusCode accept_write(const opcua::NodeId& node, double value);

    opcua::Server& _server;
    const StateFile* _state;
    std::function<opcua::DateTime()> _now;
    HistoryDepth _history;
    std::uint16_t _namespace = 0;
    std::mutex _mutex;
    std::map<std::string, Group> _groups;
    // Variable node name ("T1.MV1") to its group and position, for the write handler.
    std::unordered_map<std::string, std::pair<Group*, std::size_t>> _by_node;
    std::function<opcua::StatusCode(const opcua::NodeId&, double)> _other_writes;
};

}  // namespace opcgate

#include "models/program.hpp"

#include <CLI/CLI.hpp>
#include <exception>
#include <filesystem>
#include <iostream>

#include "ctlkit/opc_gate_task.hpp"

namespace models {
namespace {

std::string program_name(int argc, char** argv) {
    if (argc < 1 || argv[0] == nullptr) {
        return "model";
    }
    return std::filesystem::path(argv[0]).filename().string();
}

}  // namespace

int run_model_program(int argc, char** argv, const ModelFactory& make_model,
                      const std::string& default_group) {
    const std::string name = program_name(argc, argv);
    // The model comes first: a table or model that cannot be built ends the program before the
    // command line is looked at.
    std::unique_ptr<ctlkit::Simulink> model;
    try {
        model = make_model();
    } catch (const std::exception& error) {
        std::cerr << name << ": cannot build the model: " << error.what() << std::endl;
        return 1;
    }

    CLI::App app{"Plant model; exchanges its tags with the OPC gateway once per sampling period",
                 name};
    int port = 22210;
    std::string group = default_group;
    app.add_option("--port", port, "OPC RPC server port")
        ->capture_default_str()
        ->check(CLI::Range(1, 65535));
    app.add_option("--group", group, "OPC group tag")->capture_default_str();
    // A wrong command line shows the whole usage, not only the complaint.
    app.failure_message(CLI::FailureMessage::help);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    }

    try {
        ctlkit::SimulinkOPCGateTask task(port, group, *model);
        return task.run();
    } catch (const std::exception& error) {
        std::cerr << name << ": " << error.what() << std::endl;
        return 1;
    }
}

}  // namespace models

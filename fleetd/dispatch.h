// From a received message to the handler of its name, run as a one-shot task.
#pragma once

#include <string_view>

#include "commands/commands.h"
#include "scheduler.h"

namespace fleetd {

using CommandHandler = void (*)(const Payload& payload);

struct CommandRoute {
    std::string_view name;  // the last element of the topic
    CommandHandler handler;
};

// The handler for a topic's last element; null when none is registered.
CommandHandler find_handler(std::string_view name);

// The message callback: a known name becomes a one-shot task of the scheduler that runs its
// handler with a copy of the payload on a worker thread; an unknown one is only reported.
void dispatch_message(TaskScheduler& tasks, const char* topic, const void* payload, int length);

}  // namespace fleetd

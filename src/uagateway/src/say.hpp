#pragma once
// The worker's messages: one line each on standard output, flushed at once so that a line is
// never lost or torn when the process ends right after it.
#include <iostream>
#include <mutex>
#include <string>

#include <QString>

namespace uagateway {

inline void say(std::string line) {
    for (char& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    static std::mutex one_line_at_a_time;
    std::lock_guard lock(one_line_at_a_time);
    std::cout << line << std::endl;
}

inline void say(const char* line) {
    say(std::string(line));
}
inline void say(const QString& line) {
    say(line.toStdString());
}

}  // namespace uagateway

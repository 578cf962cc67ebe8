// What the files of the setup library share.
#ifndef SETUP_H
#define SETUP_H

#include <string>

enum class Action { none, fault, divide, raise, guarded, debug, probe, foreign, thrown, uncaught };

class Store {
public:
    explicit Store(unsigned* slots) : slots_(slots) {}
    void put(int level, unsigned value);

private:
    unsigned* slots_;  // null in a faulting run: the store through it faults
};

struct Job {
    std::string name;
    int depth = 0;
    Action action = Action::none;
    unsigned digest = 0;
    Store* store = nullptr;
};

unsigned name_digest(const std::string& text, unsigned seed);
unsigned share_of(unsigned total, unsigned parts);

#endif

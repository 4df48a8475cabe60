// A second program writing turns into one session, for the test of two programs on one database:
// each line read is saved as a turn (with this program's own guess of the next number), and the
// number the store gave it is printed back.
#include <iostream>
#include <string>

#include "persistence/actor.hpp"
#include "persistence/messages.hpp"

using namespace zv::persistence;

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto p = start_persistence(argv[1]);
    std::int32_t guess = 0;
    for (std::string line; std::getline(std::cin, line);) {
        auto [tx, rx] = zv::reply_channel<std::int32_t>();
        p.tx.send(msg::SaveTurn{TurnRecord::make(argv[2], ++guess, "user", line), std::move(tx)});
        auto seq = rx.recv_for(std::chrono::seconds(30));
        std::cout << (seq ? *seq : -1) << std::endl;
    }
    p.tx.close();
    p.actor.join();
    return 0;
}

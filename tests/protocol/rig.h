#pragma once
// A protocol context over a real rack, with reply and broadcast recorded instead of sent.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/context.h"
#include "protocol/control.h"
#include "protocol/encode.h"

namespace virel::test {

struct Rig {
    std::mutex rackMutex;
    Graph graph;
    LutNames lutNames;
    std::unique_ptr<ParamState[][kSlotsPerChain]> grid{new ParamState[kChainCount][kSlotsPerChain]};
    std::vector<std::string> replies;
    std::vector<std::string> broadcasts;
    ProtocolCtx ctx;

    Rig() {
        graph.lutNames = &lutNames;
        ctx.rackMutex = &rackMutex;
        ctx.graph = &graph;
        ctx.paramGrid = grid.get();
        ctx.hostName = "studio";
        ctx.reply = [this](const std::string& t) { replies.push_back(t); };
        ctx.broadcast = [this](const std::string& t) { broadcasts.push_back(t); };
    }

    // Clears the recordings, then handles one message.
    void send(std::string_view text) {
        replies.clear();
        broadcasts.clear();
        handleControl(ctx, text.data(), text.size());
    }

    double value(int chain, int slot, std::string_view key) const {
        double v = -12345;
        grid[chain][slot].get(key, v);
        return v;
    }
};

}  // namespace virel::test

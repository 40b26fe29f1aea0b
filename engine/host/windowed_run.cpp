#include "host/windowed_run.h"

#include <cstdio>
#include <string>

#include "base/log.h"
#include "gpu/atlas.h"
#include "host/cli.h"
#include "host/frame_loop.h"
#include "host/native_controls.h"
#include "host/paths.h"
#include "net/ws_server.h"
#include "protocol/context.h"
#include "protocol/control.h"
#include "protocol/encode.h"

namespace virel {

int runWindowed(const Options& o, Renderer& r, OutputWindow* window, MainLoop& loop) {
    NativeRun run(r);
    NativeOutput output(r);
    WsServer server;

    ProtocolCtx ctx;
    ctx.rackMutex = &r.rackMutex;
    ctx.paramGrid = r.rackBase;
    ctx.graph = &r.rackGraph;
    ctx.run = &run;
    ctx.output = &output;
    ctx.outputWindow = window != nullptr;
    ctx.fps = &r.fps;
    ctx.gpuMs = &r.gpuTimeMs;

    const std::string mediaRoot = o.mediaRoot.empty() ? defaultMediaRoot() : o.mediaRoot;
    ctx.hostName = hostName();
    ctx.build = buildStamp();
    ctx.release = "0.6";
    logLine(LogStream::Out, "  clips:   %s\n", mediaRoot.c_str());

    std::string error;
    const Frame atlas = loadAtlas(r.gpu->textures(), defaultAtlasPath(), error);
    if (atlas.valid()) {
        r.graph.atlas = atlas;
        logLine(LogStream::Out, "  atlas:   %dx%d R8 (%d fonts x %d glyphs)\n", atlas.width, atlas.height, 8, 95);
    } else {
        logLine(LogStream::Out, "  atlas:   none — %s (text effects unavailable)\n", error.c_str());
    }

    const std::string presetsDir = o.presetsDir.empty() ? defaultPresetDir() : o.presetsDir;
    r.lutLibrary.dir = presetsDir + "/luts";
    r.lutLibrary.list = listCubeFiles;
    r.rackGraph.lutNames = &r.lutNames;
    ctx.luts = &r.lutLibrary;
    logLine(LogStream::Out, "  luts:    %s (%zu)\n", r.lutLibrary.dir.c_str(), r.lutLibrary.names().size());

    // The server thread runs one message at a time, so the client being answered is simply
    // the one whose message arrived last.
    int currentClient = -1;
    ctx.reply = [&server, &currentClient](const std::string& text) { server.enqueue(currentClient, text, false, false); };
    ctx.broadcast = [&server](const std::string& text) { server.enqueue(-1, text, false, false); };
    server.onMessage = [&ctx, &currentClient](int fd, const char* data, size_t len) {
        currentClient = fd;
        handleControl(ctx, data, len);
    };
    server.onConnect = [&ctx, &server, &currentClient](int fd) {
        currentClient = fd;
        server.enqueue(fd, lockedStateSnapshot(ctx), false, false);
    };

    WsServerConfig config;
    config.port = static_cast<int>(o.port);
    config.bindAddress = o.bindAddress.c_str();
    if (!server.start(config)) {
        logLine(LogStream::Err, "virel: could not listen on %d\n", static_cast<int>(o.port));
        return 1;
    }
    logLine(LogStream::Out, "  port:    %d listening\n", server.port());
    if (!window) logLine(LogStream::Out, "  output:  none (no display) — rendering offscreen\n");

    if (o.presetId)
        logLine(LogStream::Err, "virel: --preset %s: %s\n", o.presetId->c_str(), "presets are not part of this build");
    if (o.audioOn)
        logLine(LogStream::Err, "virel: --audio: the audio link is not part of this build\n");
    else
        logLine(LogStream::Out, "  audio:   none (--audio to connect out to mivra/onka)\n");

    if (o.child && !loop.watchParent()) {
        logLine(LogStream::Err, "virel: started with --child but has no parent - exiting\n");
        server.stop();
        return 0;
    }

    r.outputRequested.store(o.outputOn);
    r.outputShown.store(o.outputOn && window != nullptr);
    if (window && o.outputOn) window->show();

    FrameLoop frames(r, window, loop);
    frames.hooks.clientConnected = [&server] { return server.clientCount() > 0; };
    frames.hooks.outputChanged = [&server, &ctx] { server.enqueue(-1, encodeOutputState(ctx), false, false); };
    frames.run();

    // Shut-down: the control server first (its thread calls into the protocol context and the
    // rack), then the caller frees the GPU side.
    server.stop();
    return 0;
}

}  // namespace virel

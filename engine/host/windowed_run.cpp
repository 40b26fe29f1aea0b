#include "host/windowed_run.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "audiolink/onka_fx.h"
#include "audioin/audio_in.h"
#include "audioin/bus_output.h"
#include "audioin/file_capture.h"
#include "audioin/pw_capture.h"
#include "base/log.h"
#include "gpu/atlas.h"
#include "host/cli.h"
#include "host/feed_channels.h"
#include "host/frame_loop.h"
#include "host/frame_steps.h"
#include "host/midi_start.h"
#include "host/native_controls.h"
#include "host/preset_wiring.h"
#include "host/scope_link.h"
#include "host/paths.h"
#include "matching/clip_chooser.h"
#include "net/ws_server.h"
#include "protocol/context.h"
#include "protocol/control.h"
#include "protocol/encode.h"
#include "protocol/follow_clips.h"

namespace virel {

void startAudioInput(const Options& o, AudioIn& in) {
    std::unique_ptr<CaptureSource> source;
    if (o.audioInputFile)
        source = std::make_unique<FileCapture>(*o.audioInputFile);
    else if (o.audioInput != "none")
        source = std::make_unique<PwCapture>(o.audioInput);
    if (!source) {
        logLine(LogStream::Out, "  input:   none (--audio-input to analyse this machine's sound)\n");
        return;
    }
    const std::string what = source->describe();
    std::string why;
    if (in.start(std::move(source), why))
        logLine(LogStream::Out, "  input:   %s\n", in.describe().c_str());
    else
        logLine(LogStream::Out, "  input:   none — %s: %s (the engine runs on without it)\n", what.c_str(), why.c_str());
}

int runWindowed(const Options& o, Renderer& r, OutputWindow* window, MainLoop& loop) {
    NativeRun run(r);
    NativeOutput output(r);
    WsServer server;

    ProtocolCtx ctx;
    ctx.rackMutex = &r.rackMutex;
    ctx.paramGrid = r.rackBase;
    ctx.graph = &r.rackGraph;
    ctx.bus = &r.bus;
    ctx.clockNs = &r.clockNs;
    ctx.run = &run;
    ctx.output = &output;
    ctx.outputWindow = window != nullptr;
    ctx.fps = &r.fps;
    ctx.gpuMs = &r.gpuTimeMs;
    ctx.feedLag = r.feedLag;

    const std::string mediaRoot = o.mediaRoot.empty() ? defaultMediaRoot() : o.mediaRoot;
    ctx.hostName = hostName();
    ctx.build = buildStamp();
    ctx.release = "0.6";
    logLine(LogStream::Out, "  clips:   %s\n", mediaRoot.c_str());
    MidiRig midi;
    attachMidiBindings(r, ctx, midi);

    for (int c = 0; c < kChannels; ++c) {
        ctx.sources[c] = r.clips[c].get();
        ctx.clipSources[c] = r.clips[c].get();
    }
    ctx.pendingSource = [&r](int channel) -> SourceControl* {
        return channel >= 0 && channel < kChannels ? r.pendingSource[channel].load() : nullptr;
    };
    // ctx.sources names what each channel shows for the protocol: written when a feed is chosen
    // or left (on the server thread, or the frame thread recalling a scene), read through
    // channelSource() by the server, frame and audio link threads.
    std::mutex sourcesMutex;
    ctx.sourcesMutex = &sourcesMutex;
    // A feed's "auto" endpoint is the instrument's machine while the link has one up.
    makeFeeds(r, [&r] { return feedLinkHost(r.audioLink); });
    ctx.openFeed = [&r, &ctx, &sourcesMutex](int channel, const LiveRequest& request, std::string& error) {
        if (!openFeed(r, channel, request, error)) return false;
        std::lock_guard<std::mutex> lock(sourcesMutex);
        ctx.sources[channel] = r.feeds[channel].source.get();
        return true;
    };
    ctx.backToClip = [&r, &ctx, &sourcesMutex](int channel) {
        if (channel < 0 || channel >= kChannels || !r.clips[channel]) return;
        r.pendingSource[channel].store(r.clips[channel].get());
        releaseFeed(r, channel);  // closes the peer's connection
        std::lock_guard<std::mutex> lock(sourcesMutex);
        ctx.sources[channel] = r.clips[channel].get();
    };
    ctx.mediaRoot.root = mediaRoot;
    MediaLibrary media(mediaRoot, virelProbeClip, virelClipThumbnail);
    ctx.media = &media;

    std::string error;
    const Frame atlas = loadAtlas(r.gpu->textures(), defaultAtlasPath(), error);
    if (atlas.valid()) {
        r.graph.atlas = atlas;
        logLine(LogStream::Out, "  atlas:   %dx%d R8 (%d fonts x %d glyphs)\n", atlas.width, atlas.height, 8, 95);
    } else {
        logLine(LogStream::Out, "  atlas:   none — %s (text effects unavailable)\n", error.c_str());
    }

    const std::string presetsDir = o.presetsDir.empty() ? defaultPresetDir() : o.presetsDir;
    PresetWiring presets(presetsDir, r);
    presets.engine().bindings = &midi.bindings;
    // What a channel shows now; a clip path is kept relative to the media root in the file.
    presets.engine().source = [&r](int c) -> SourceControl* {
        if (c < 0 || c >= kChannels) return nullptr;
        SourceControl* active = r.activeSource[c].load();
        return active ? active : r.clips[c].get();
    };
    presets.engine().resolveMedia = [root = ctx.mediaRoot](const std::string& stored) { return root.resolve(stored); };
    presets.engine().identifyMedia = [root = ctx.mediaRoot](const std::string& path) { return root.identify(path); };
    // A scene that shows a peer's panel opens the feed through the same hooks as "setSource".
    PresetLiveHooks presetLive;
    presetLive.openFeed = ctx.openFeed;
    presetLive.keptClip = [&r](int c) -> SourceControl* { return c >= 0 && c < kChannels ? r.clips[c].get() : nullptr; };
    presetLive.backToClip = ctx.backToClip;
    presets.engine().live = &presetLive;
    r.lutLibrary.dir = presetsDir + "/luts";
    r.lutLibrary.list = listCubeFiles;
    r.rackGraph.lutNames = &r.lutNames;
    ctx.luts = &r.lutLibrary;
    logLine(LogStream::Out, "  luts:    %s (%zu)\n", r.lutLibrary.dir.c_str(), r.lutLibrary.names().size());
    presets.bind(ctx);

    // The instrument effect mapping and the clip chooser live as long as this run; the frame
    // loop lets go of the mapping before they go.
    OnkaFx onkaFx;
    onkaFx.setFile(o.onkaFxFile.empty() ? defaultOnkaFxFile() : o.onkaFxFile);
    ctx.onkaFx = &onkaFx;
    r.onkaFx = &onkaFx;
    struct LetGo {
        Renderer& r;
        ~LetGo() {
            r.onkaFx = nullptr;
            r.onkaFxChanged = nullptr;
        }
    } letGo{r};
    ClipChooser chooser(o.clipMatches.empty() ? defaultClipMatches() : o.clipMatches,
                        [root = ctx.mediaRoot](const std::string& clip) { return clipFileExists(root, clip); });
    chooser.refresh();
    ctx.chooser = &chooser;
    logLine(LogStream::Out, "  matches: %s (%zu clips to rank, %zu samples ranked)\n", chooser.file.c_str(), chooser.rankable(),
                chooser.precomputed());
    r.sampleDecoder.start();

    // The machine's own sound, analysed on threads of its own and written into the bus. The
    // capability exists only while something is captured. Set before the server
    // starts, whose thread reads the context.
    BusOutput audioInOut(r.bus);
    AudioIn audioIn(&audioInOut);
    startAudioInput(o, audioIn);
    if (!audioIn.describe().empty()) ctx.audioIn = &audioIn;

    // Mirror streams: JPEG previews of the output and of each channel, queued for each viewer
    // as sheddable binary frames, so a slow viewer loses pictures and never control replies.
    {
        auto bank = std::make_unique<MirrorBank>();
        bank->setSend([&server](int client, std::string bytes) { server.enqueue(client, std::move(bytes), false, true); });
        if (bank->init(r.gpu.get(), r.gpu->blitPipeline())) {
            r.mirrors = std::move(bank);
            ctx.mirrors = r.mirrors.get();
        } else {
            logLine(LogStream::Err, "virel: mirrors unavailable (the UI falls back to its own preview)\n");
        }
    }
    r.graph.channelOut = channelOutCaptured;
    // Before the server stops: no encode may still be queued for a server that is gone, and the
    // wait for captures in flight runs the GPU completions the stopped frame loop no longer runs.
    auto closeMirrors = [&r] {
        r.graph.channelOut = nullptr;
        if (r.mirrors) r.mirrors->shutdown();
    };

    // The server thread runs one message at a time, so the client being answered is simply
    // the one whose message arrived last.
    int currentClient = -1;
    ctx.reply = [&server, &currentClient](const std::string& text) { server.enqueue(currentClient, text, false, false); };
    ctx.broadcast = [&server](const std::string& text) { server.enqueue(-1, text, false, false); };
    server.onMessage = [&ctx, &currentClient, &r](int fd, const char* data, size_t len) {
        currentClient = fd;
        if (r.mirrors) r.mirrors->setCurrentClient(fd);
        handleControl(ctx, data, len);
    };
    server.onDisconnect = [&ctx, &server, &r](int fd) {
        if (!r.mirrors) return;
        const unsigned changed = r.mirrors->dropClient(fd);
        for (int m = 0; m < MirrorBank::kStreams; ++m) {
            if (changed & (1u << m)) server.enqueue(-1, encodeMirrorMessage(ctx, m), false, false);
        }
    };
    server.onConnect = [&ctx, &server, &currentClient](int fd) {
        currentClient = fd;
        server.enqueue(fd, lockedStateSnapshot(ctx), false, false);
    };

    WsServerConfig config;
    config.port = static_cast<int>(o.port);
    config.bindAddress = o.bindAddress.c_str();
    if (!server.start(config)) {
        closeMirrors();
        r.mirrors.reset();
        logLine(LogStream::Err, "virel: could not listen on %d\n", static_cast<int>(o.port));
        return 1;
    }
    logLine(LogStream::Out, "  port:    %d listening\n", server.port());
    if (!window) logLine(LogStream::Out, "  output:  none (no display) — rendering offscreen\n");
    startMidi(o, ctx, server, midi);

    if (o.presetId) presets.recallAtStart(*o.presetId);
    AudioLink& link = r.audioLink;
    // What the instrument plays reaches the scope: announced samples go to the decoder, grains
    // and output frames to the feed. Set before the link's thread first runs.
    // Sample loads also reach the clip chooser, which ranks the library for them.
    link.core.onSampleLoaded = [&r, &ctx, &server](int channel, const std::string& path, const std::string& uid,
                                                   const std::string& meaning) {
        r.sampleDecoder.sampleLoaded(channel, path);
        const SendFn send = [&server](const std::string& text) {
            if (server.clientCount() > 0) server.enqueue(-1, text, false, false);
        };
        followSampleLoaded(r.rackGraph, ctx, channel, path, uid, send, meaning);
    };
    link.core.onSampleUnloaded = [&r](int channel) { r.sampleDecoder.sampleUnloaded(channel); };
    link.core.onGrains = [&r](const AudioLinkCore::Grain* grains, int count) { pushLinkGrains(r.scopeFeed, grains, count); };
    link.core.onOutput = [&r](const AudioLinkCore::Output* channels, int count, const AudioLinkCore::Output&,
                              double sampleRate, int frames) {
        pushLinkOutput(r.scopeFeed, channels, count, sampleRate, frames, audioLinkNowNs());
    };
    r.linkBus = makeModBusLink(r.bus);
    ctx.audioLink = [&r, &link](const std::string* endpoint, const float* trimMs, std::string& why) {
        if (!link.apply(r.linkBus.get(), endpoint, trimMs, why)) return std::string();
        return encodeAudioLink(link);
    };
    ctx.rooms = [&link](std::vector<std::string> rooms) { link.setRooms(rooms); };
    ctx.onkaLane = [&link](int lane, bool learn, bool clear) { return link.learnLane(lane, learn, clear); };
    ctx.onkaParams = [&link] { return link.core.onkaParamsMessage(); };
    if (o.audioOn) {
        link.start(r.linkBus.get(), o.audio, audioLinkNowNs);
        logLine(LogStream::Out, "  audio:   %s (trim %.0f ms, onsets %s)\n", link.endpoint().c_str(),
                static_cast<double>(o.audio.trimMs), o.audio.onsets ? "asked for once the far end is known" : "off");
    } else {
        logLine(LogStream::Out, "  audio:   none (--audio to connect out to mivra/onka)\n");
    }

    if (o.child && !loop.watchParent()) {
        logLine(LogStream::Err, "virel: started with --child but has no parent - exiting\n");
        link.stop();
        closeMirrors();
        server.stop();
        r.mirrors.reset();
        return 0;
    }

    r.outputRequested.store(o.outputOn);
    r.outputShown.store(o.outputOn && window != nullptr);
    if (window && o.outputOn) window->show();

    r.onkaFxChanged = [&server, &ctx, &onkaFx] {
        if (server.clientCount() == 0) return;
        std::string chain;
        {
            std::lock_guard<std::mutex> lock(*ctx.rackMutex);
            chain = encodeChainMessage(ctx);
        }
        server.enqueue(-1, chain, false, false);
        server.enqueue(-1, lockedStateSnapshot(ctx), false, false);
        server.enqueue(-1, onkaFx.encode(), false, false);
    };

    FrameLoop frames(r, window, loop);
    frames.hooks.clientConnected = [&server] { return server.clientCount() > 0; };
    frames.hooks.outputChanged = [&server, &ctx] { server.enqueue(-1, encodeOutputState(ctx), false, false); };
    frames.hooks.sourceChanged = [&server, &ctx](int channel) {
        server.enqueue(-1, encodeSourceMessage(ctx, channel), false, false);
    };
    frames.hooks.beginFrame = [&presets, &ctx, &frames] { presets.applyPending(ctx, frames.hooks.clientConnected); };
    frames.hooks.everySixthFrame = [&server, &ctx, &link] {
        server.enqueue(-1, encodeTelemetry(ctx), false, false);
        server.enqueue(-1, encodeAudioLink(link), false, false);
    };
    frames.run();

    // Shut-down: the MIDI input first (its threads write the rack and queue broadcasts), the
    // audio link, then the mirrors, then the control server (its thread calls into the protocol
    // context, the link and the rack), then the caller frees the GPU side.
    stopMidi(midi);
    link.stop();
    closeMirrors();
    server.stop();
    for (int c = 0; c < kChannels; ++c) releaseFeed(r, c);
    r.mirrors.reset();
    return 0;
}

}  // namespace virel

// Building the pipelines from the kernel sources at start-up.
//
// A GL "library" is one named source: for every entry point it defines, the source is compiled
// once in that entry's stage ("_vert" entries as vertex shaders, the rest as fragment shaders),
// with common.glsl in front and a main() that calls the entry. A source that defines none of
// the engine's entries is still compiled once as a fragment shader so that its errors surface.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "gpu/gl_internal.h"

namespace virel {

namespace {

// Each name is read as kernelDir/<name>.glsl, and lookup searches the libraries in this order, so
// an entry defined in two sources comes from the one listed first.
const char* const kSourceNames[] = {"fullscreen", "ingest", "colour", "displace", "echo", "feedback",
                                    "gradient", "lut", "mirror", "passthrough", "rgbshift", "scope",
                                    "shake", "text", "threshold", "transform", "xfade"};

struct EffectKernel {
    const char* entry;
    EffectId id;
};
const EffectKernel kEffectKernels[] = {
    {"colour_frag", EffectId::Colour},       {"feedback_frag", EffectId::Feedback},
    {"transform_frag", EffectId::Transform}, {"rgbshift_frag", EffectId::RGBShift},
    {"mirror_frag", EffectId::Mirror},       {"threshold_frag", EffectId::Threshold},
    {"text_frag", EffectId::Text},           {"scope_frag", EffectId::Scope},
    {"shake_frag", EffectId::Shake},         {"displace_frag", EffectId::Displace},
    {"gradient_frag", EffectId::Gradient},   {"lut_frag", EffectId::Lut},
    {"echo_frag", EffectId::Echo},
};

const char* const kOtherEntries[] = {"fullscreen_vert", "passthrough_frag", "ingest_frag", "xfade_frag"};

// This is the uniform-block binding point given to each program's Params block, so every pipeline
// reads its parameters from the buffer bound at this index.
constexpr GLuint kParamsBinding = 2;

// Puts a readable phrase in place of an empty GL info log, so an error message never ends in
// nothing.
std::string orNone(const std::string& text) { return text.empty() ? "(no error given)" : text; }

// A first snprintf with a null buffer measures the length, and a second writes the text. The size
// + 1 lets snprintf put its terminator in the slot std::string keeps after its characters. fmt may
// use up to three %s.
std::string format(const char* fmt, const std::string& a, const std::string& b = {}, const std::string& c = {}) {
    const int n = std::snprintf(nullptr, 0, fmt, a.c_str(), b.c_str(), c.c_str());
    std::string out(static_cast<size_t>(n), '\0');
    std::snprintf(out.data(), out.size() + 1, fmt, a.c_str(), b.c_str(), c.c_str());
    return out;
}

bool readText(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return !in.bad();
}

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The names of every function the text defines as "void name()" or "void name(void)", found in
// one pass over the text (a regular expression per entry cost tens of milliseconds at start-up).
std::set<std::string> parameterlessFunctions(const std::string& text) {
    std::set<std::string> names;
    const size_t n = text.size();
    auto skipSpace = [&](size_t i) {
        while (i < n && isSpace(text[i])) ++i;
        return i;
    };
    // Each "void" is accepted only as a whole word followed by whitespace, a name, optional
    // spaces, "(" and ")", with at most the word void between the parentheses. For example, "void
    // colour_frag( void )" and "void echo_frag()" match, while "void f(int x)" and "avoid f()" do
    // not.
    for (size_t at = text.find("void"); at != std::string::npos; at = text.find("void", at + 4)) {
        if (at > 0 && isWordChar(text[at - 1])) continue;
        size_t i = at + 4;
        if (i >= n || !isSpace(text[i])) continue;
        i = skipSpace(i);
        const size_t nameStart = i;
        while (i < n && isWordChar(text[i])) ++i;
        if (i == nameStart) continue;
        const std::string name = text.substr(nameStart, i - nameStart);
        i = skipSpace(i);
        if (i >= n || text[i] != '(') continue;
        i = skipSpace(i + 1);
        if (text.compare(i, 4, "void") == 0 && (i + 4 >= n || !isWordChar(text[i + 4]))) i = skipSpace(i + 4);
        if (i < n && text[i] == ')') names.insert(name);
    }
    return names;
}

// Move-only owner of a GL shader name, deleted on destruction, where 0 means empty. Move
// assignment swaps, so the name held here before is deleted when the moved-from object dies.
struct Shader {
    GLuint name = 0;
    Shader() = default;
    explicit Shader(GLuint n) : name(n) {}
    Shader(Shader&& o) noexcept : name(o.name) { o.name = 0; }
    Shader& operator=(Shader&& o) noexcept {
        std::swap(name, o.name);
        return *this;
    }
    ~Shader() {
        if (name) glDeleteShader(name);
    }
};

// The reported length counts the terminator, so a length of 1 or less means there is no text.
// Trailing newlines and nulls are trimmed so the log sits cleanly inside the caller's message.
std::string infoLog(GLuint object, bool program) {
    GLint length = 0;
    if (program) glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length);
    else glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
    if (length <= 1) return {};
    std::string log(static_cast<size_t>(length), '\0');
    GLsizei written = 0;
    if (program) glGetProgramInfoLog(object, length, &written, log.data());
    else glGetShaderInfoLog(object, length, &written, log.data());
    log.resize(static_cast<size_t>(written));
    while (!log.empty() && (log.back() == '\n' || log.back() == '\0')) log.pop_back();
    return log;
}

// The number of variants a source asks for ("// virel-variants: N"), 0 when it asks for none.
int variantsOf(const std::string& text) {
    static const char kTag[] = "virel-variants:";
    for (size_t at = text.find(kTag); at != std::string::npos; at = text.find(kTag, at + 1)) {
        // Only in a line comment: "//", then nothing but spaces before the tag.
        size_t b = at;
        while (b > 0 && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
        if (b < 2 || text[b - 1] != '/' || text[b - 2] != '/') continue;
        size_t i = at + sizeof kTag - 1;
        while (i < text.size() && isSpace(text[i])) ++i;
        int n = 0;
        bool digits = false;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            digits = true;
            // Digits stop accumulating once n passes the maximum, so a long digit run cannot
            // overflow int; the clamp below then caps the result.
            if (n <= Gpu::kMaxKernelVariants) n = n * 10 + (text[i] - '0');
            ++i;
        }
        if (!digits) continue;
        return n > Gpu::kMaxKernelVariants ? Gpu::kMaxKernelVariants : n;
    }
    return 0;
}

// The shader is assembled from a version line, a stage macro, VIREL_VARIANT, the common text, the
// source and a main that calls the entry. For example, colour_frag with variant 2 gets "#define
// VIREL_VARIANT 2" and "void main() { colour_frag(); }". out is set only on success; on failure
// the local Shader deletes the object.
bool compile(GLenum stage, const std::string& common, const std::string& text, const std::string& entry,
             Shader& out, std::string& log, int variant = 0) {
    std::string src = "#version 330 core\n";
    src += stage == GL_VERTEX_SHADER ? "#define VIREL_VERTEX 1\n" : "#define VIREL_FRAGMENT 1\n";
    src += "#define VIREL_VARIANT " + std::to_string(variant) + "\n";
    src += common;
    src += text;
    src += entry.empty() ? "\nvoid main() {}\n" : "\nvoid main() { " + entry + "(); }\n";
    Shader s(glCreateShader(stage));
    const char* ptr = src.c_str();
    glShaderSource(s.name, 1, &ptr, nullptr);
    glCompileShader(s.name);
    GLint ok = GL_FALSE;
    glGetShaderiv(s.name, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        log = infoLog(s.name, false);
        return false;
    }
    out = std::move(s);
    return true;
}

// One compiled source, with its shaders keyed by entry name, plus "entry#v" keys for variant v.
// Because '#' cannot occur in a GLSL identifier, those keys never collide with an entry.
struct Library {
    std::string name;
    std::map<std::string, Shader> entries;
};

}  // namespace

// Reads common.glsl and every source, compiles the entries each one defines, then links the fixed
// pipelines against the shared fullscreen_vert stage. On any failure it sets error and returns
// false, leaving the current programs and ids untouched.
bool Gpu::buildPipelines(const std::string& kernelDir, std::string& error) {
    // Everything is built aside and swapped in only when all of it succeeded.
    std::vector<Program> programs;

    std::string common;
    if (!readText(kernelDir + "/common.glsl", common)) {
        error = format("virel: '%s' failed to compile:\n%s\n", "common", "cannot read " + kernelDir + "/common.glsl");
        return false;
    }
    // Keeps the last line of common.glsl from running into the first line of the source when the
    // two are concatenated.
    if (!common.empty() && common.back() != '\n') common += '\n';

    std::vector<std::string> wanted(std::begin(kOtherEntries), std::end(kOtherEntries));
    for (const auto& k : kEffectKernels) wanted.emplace_back(k.entry);

    // 1. Compile every source.
    std::vector<Library> libraries;
    for (const char* name : kSourceNames) {
        const std::string path = kernelDir + "/" + name + ".glsl";
        std::string text;
        if (!readText(path, text)) {
            error = format("virel: '%s' failed to compile:\n%s\n", name, "cannot read " + path);
            return false;
        }
        Library lib;
        lib.name = name;
        std::string log;
        const std::set<std::string> defined = parameterlessFunctions(text);
        const int variants = variantsOf(text);
        for (const auto& entry : wanted) {
            if (!defined.count(entry)) continue;
            // Only names ending in "_vert" become vertex shaders; the size test keeps a bare
            // "_vert" from counting.
            const bool vertex = entry.size() > 5 && entry.compare(entry.size() - 5, 5, "_vert") == 0;
            Shader shader;
            if (!compile(vertex ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER, common, text, entry, shader, log)) {
                error = format("virel: '%s' failed to compile:\n%s\n", name, orNone(log));
                return false;
            }
            lib.entries.emplace(entry, std::move(shader));
            // Variants 1..N are compiled only for fragment entries, and the plain entry above acts
            // as variant 0. For example, "// virel-variants: 2" in colour.glsl adds colour_frag#1
            // and colour_frag#2.
            for (int v = 1; !vertex && v <= variants; ++v) {
                Shader variant;
                if (!compile(GL_FRAGMENT_SHADER, common, text, entry, variant, log, v)) {
                    error = format("virel: '%s' failed to compile:\n%s\n", name, orNone(log));
                    return false;
                }
                lib.entries.emplace(entry + "#" + std::to_string(v), std::move(variant));
            }
        }
        // A source with none of the wanted entries is compiled once with an empty main just to
        // report its errors. The shader is dropped at the end of this block, and the library is
        // kept with no entries.
        if (lib.entries.empty()) {
            Shader shader;
            if (!compile(GL_FRAGMENT_SHADER, common, text, "", shader, log)) {
                error = format("virel: '%s' failed to compile:\n%s\n", name, orNone(log));
                return false;
            }
        }
        libraries.push_back(std::move(lib));
    }

    // 2. An entry comes from the first library that has it.
    auto lookup = [&](const std::string& entry) -> GLuint {
        // Returns 0 when no library has the entry, a value GL never uses as a shader name.
        for (const auto& lib : libraries) {
            auto it = lib.entries.find(entry);
            if (it != lib.entries.end()) return it->second.name;
        }
        return 0;
    };
    // Appends the linked program to programs and returns the new size as its PipelineId. Ids
    // therefore start at 1, and 0 reports a link failure with log filled.
    auto link = [&](GLuint vert, GLuint frag, bool flipForWindow, std::string& log) -> PipelineId {
        Program p;
        p.name = glCreateProgram();
        glAttachShader(p.name, vert);
        glAttachShader(p.name, frag);
        glLinkProgram(p.name);
        // Detaching after the link keeps the program usable while letting the shader objects be
        // deleted when the libraries go out of scope.
        glDetachShader(p.name, vert);
        glDetachShader(p.name, frag);
        GLint ok = GL_FALSE;
        glGetProgramiv(p.name, GL_LINK_STATUS, &ok);
        if (ok != GL_TRUE) {
            log = infoLog(p.name, true);
            return 0;
        }
        // With a Params block, the program gets binding point 2 and its data size in bytes is kept
        // for uniformBlockBytes; without one, both steps are skipped.
        const GLuint block = glGetUniformBlockIndex(p.name, "Params");
        if (block != GL_INVALID_INDEX) {
            glUniformBlockBinding(p.name, block, kParamsBinding);
            glGetActiveUniformBlockiv(p.name, block, GL_UNIFORM_BLOCK_DATA_SIZE, &p.paramsBytes);
        }
        // glUniform1i acts on the program in use, so the program is made current for these calls.
        // uSrc samples unit 0, uHist samples unit 1, and uVirelFlipY is 1 only for the present
        // pipeline.
        glUseProgram(p.name);
        if (GLint loc = glGetUniformLocation(p.name, "uSrc"); loc >= 0) glUniform1i(loc, 0);
        if (GLint loc = glGetUniformLocation(p.name, "uHist"); loc >= 0) glUniform1i(loc, 1);
        if (GLint loc = glGetUniformLocation(p.name, "uVirelFlipY"); loc >= 0) glUniform1i(loc, flipForWindow ? 1 : 0);
        glUseProgram(0);
        programs.push_back(std::move(p));
        return static_cast<PipelineId>(programs.size());
    };

    // 3.
    const GLuint vert = lookup("fullscreen_vert");
    const GLuint passthrough = lookup("passthrough_frag");
    if (!vert || !passthrough) {
        error = "virel: missing entry point (fullscreen_vert / passthrough_frag)\n";
        return false;
    }

    // 4. The window's format is the default framebuffer's; what sets the present pipeline
    // apart in GL is the extra flip for the screen's bottom-left origin.
    std::string log;
    // blit and present link the same two shaders and differ only in the flip uniform. As the first
    // two links, they get ids 1 and 2.
    const PipelineId blit = link(vert, passthrough, false, log);
    if (!blit) {
        error = format("virel: blit pipeline failed: %s\n", orNone(log));
        return false;
    }
    const PipelineId present = link(vert, passthrough, true, log);
    if (!present) {
        error = format("virel: present pipeline failed: %s\n", orNone(log));
        return false;
    }

    // 5. A GL program does not depend on the format it renders into, so one program serves
    // both the RGBA8 and the RGBA16F pipeline of an effect.
    PipelineId effects[kEffectCount][2] = {};
    // Slot v holds variant v of an effect. Slot 0 and the slots past an effect's last variant stay
    // 0.
    PipelineId variants[kEffectCount][kMaxKernelVariants + 1] = {};
    for (const auto& k : kEffectKernels) {
        const GLuint frag = lookup(k.entry);
        if (!frag) {
            error = format("virel: kernel '%s' missing from every library\n", k.entry);
            return false;
        }
        const PipelineId id = link(vert, frag, false, log);
        if (!id) {
            error = format("virel: pipeline '%s' (%s) failed: %s\n", k.entry, "RGBA8", orNone(log));
            return false;
        }
        effects[static_cast<int>(k.id)][0] = id;
        effects[static_cast<int>(k.id)][1] = id;
        // Stops at the first variant number no library has, so variants are linked from 1 upward
        // without gaps.
        for (int v = 1; v <= kMaxKernelVariants; ++v) {
            const GLuint variantFrag = lookup(std::string(k.entry) + "#" + std::to_string(v));
            if (!variantFrag) break;
            const PipelineId vid = link(vert, variantFrag, false, log);
            if (!vid) {
                error = format("virel: pipeline '%s' (%s) failed: %s\n", k.entry, "RGBA8", orNone(log));
                return false;
            }
            variants[static_cast<int>(k.id)][v] = vid;
        }
    }

    // 6.
    const GLuint ingestFrag = lookup("ingest_frag");
    if (!ingestFrag) {
        error = "virel: kernel 'ingest_frag' missing from every library\n";
        return false;
    }
    const PipelineId ingest = link(vert, ingestFrag, false, log);
    if (!ingest) {
        error = format("virel: ingest pipeline failed: %s\n", orNone(log));
        return false;
    }

    // 7.
    const GLuint xfade = lookup("xfade_frag");
    if (!xfade) {
        error = format("virel: stage '%s' missing from every library\n", "xfade_frag");
        return false;
    }
    const PipelineId stage2 = link(vert, xfade, false, log);
    if (!stage2) {
        error = format("virel: stage pipeline '%s' failed: %s\n", "xfade_frag", orNone(log));
        return false;
    }

    // 8. The sampler exists since init(); commit the new set.
    objects_->programs = std::move(programs);
    for (int e = 0; e < kEffectCount; ++e) {
        effect_[e][0] = effects[e][0];
        effect_[e][1] = effects[e][1];
        for (int v = 0; v <= kMaxKernelVariants; ++v) variant_[e][v] = variants[e][v];
    }
    for (auto& s : stage_) s[0] = s[1] = 0;
    // Every stage slot is cleared first, so after a rebuild only slot 2, in both formats, holds a
    // pipeline: xfade.
    stage_[2][0] = stage_[2][1] = stage2;
    blit_ = blit;
    present_ = present;
    ingest_ = ingest;
    built_ = true;
    return true;
}

// Returns 0 when the id names no program.
size_t Gpu::uniformBlockBytes(PipelineId id) const {
    const Program* p = program(id);
    return p ? static_cast<size_t>(p->paramsBytes) : 0;
}

// Returns -1 when the id or member is unknown or the member is not active. For a uniform outside
// any named block GL also reports -1, so a non-negative result is a byte offset inside the block.
int Gpu::uniformOffset(PipelineId id, const char* member) const {
    const Program* p = program(id);
    if (!p || !member) return -1;
    GLuint index = GL_INVALID_INDEX;
    glGetUniformIndices(p->name, 1, &member, &index);
    if (index == GL_INVALID_INDEX) return -1;
    GLint offset = -1;
    glGetActiveUniformsiv(p->name, 1, &index, GL_UNIFORM_OFFSET, &offset);
    return offset;
}

}  // namespace virel

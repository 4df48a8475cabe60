// image_to_text: the read guard and file checks, then tesseract as a child in its own process
// group, killed when the call is abandoned. Its texts are the tool's own, in Chinese.
#include "tools/web/image_to_text.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "platform/fd_io.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/regular_file.hpp"
#include "runtime/utf8.hpp"
#include "tools/effect_args.hpp"
#include "tools/paths.hpp"
#include "tools/read_guard.hpp"
#include "tools/web/image_size.hpp"

namespace zv::tools {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::uint64_t kMaxImageBytes = 20971520;
// Images larger than this are refused from their header: decoding one costs memory by its pixels,
// not by its file's size.
constexpr std::uint64_t kMaxImagePixels = 50'000'000;
// The memory tesseract may claim, set where it is started: a backstop for what the header check
// cannot read.
constexpr std::uint64_t kTesseractMemoryMiB = 3072;
// The bytes of a file's start that hold its header (JPEG may put its metadata first).
constexpr std::size_t kHeaderBytes = 1 << 20;
constexpr const char* kExtensions[] = {"png", "jpg", "jpeg", "webp", "bmp", "gif", "tiff", "tif"};

constexpr const char* kNoEngine =
    "未检测到可用的 OCR 引擎。\n"
    "\n"
    "macOS 用户：请安装 Xcode Command Line Tools（xcode-select --install）或 Tesseract（brew "
    "install tesseract tesseract-lang）\n"
    "Linux 用户：请安装 Tesseract\n"
    "\tUbuntu/Debian: sudo apt install tesseract-ocr tesseract-ocr-chi-sim tesseract-ocr-eng\n"
    "\tFedora:       sudo dnf install tesseract tesseract-langpack-chi_sim tesseract-langpack-eng\n"
    "\tArch Linux:   sudo pacman -S tesseract tesseract-data-chi_sim tesseract-data-eng\n"
    "Windows 用户：scoop install tesseract  或   choco install tesseract";

constexpr const char* kNoLanguage =
    "Tesseract 语言包缺失。请安装中文语言包：\n"
    "macOS: brew install tesseract-lang\n"
    "Ubuntu/Debian: sudo apt install tesseract-ocr-chi-sim\n"
    "Fedora: sudo dnf install tesseract-langpack-chi_sim\n"
    "Arch: sudo pacman -S tesseract-data-chi_sim";

// Whether an executable of this name is on PATH: the lookup the shell would make, done here
// rather than by starting `which`, which is not on every system and answers the same question.
bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view rest(path);
    while (true) {
        auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (dir.empty()) dir = ".";
        fs::path candidate = fs::path(dir) / program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return true;
        if (colon == std::string_view::npos) return false;
        rest = rest.substr(colon + 1);
    }
}

// A private copy of the image's bytes for tesseract, which opens what it is given by name: the
// bytes are the ones read through the checked descriptor, so a link swapped in after the check
// hands it nothing else. Removed with the object.
class ImageCopy {
  public:
    static Result<ImageCopy, std::string> of(std::string_view bytes) {
        ImageCopy c;
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/zv-image-XXXXXX";
        int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) return err(platform::sys_error(errno));
        c.path_ = pattern;
        const int failed = platform::write_all(fd, bytes);
        ::close(fd);
        if (failed) return err(platform::sys_error(failed));
        return c;
    }
    ImageCopy() = default;
    ImageCopy(ImageCopy&& o) noexcept : path_(std::exchange(o.path_, std::string())) {}
    ImageCopy& operator=(ImageCopy&&) = delete;
    ~ImageCopy() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

std::string trim_ws(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
}

}  // namespace

std::string ImageToTextTool::description() const {
    return "识别图片中的文字（离线 OCR）。支持 PNG/JPEG/WebP 格式，自动使用系统可用的 OCR "
           "引擎（macOS Vision 或 Tesseract）。";
}

json ImageToTextTool::input_schema() const {
    return {{"type", "object"},
            {"properties",
             {{"path",
               {{"type", "string"},
                {"description", "图片文件路径（支持 PNG、JPEG、WebP、BMP、GIF、TIFF）"}}},
              {"language",
               {{"type", "string"},
                {"description", "识别语言（可选，默认自动），如 chi_sim+eng"},
                {"default", "auto"}}}}},
            {"required", {"path"}}};
}

ToolResult ImageToTextTool::execute(json args, const CancelFlag& cancel) const {
    const json* p = args.is_object() && args.contains("path") ? &args["path"] : nullptr;
    if (!p || !p->is_string()) return err(ToolError::invalid_input("缺少 'path' 参数"));
    const std::string path = p->get<std::string>();
    // The same closed places as every reading tool, tested on the file the path really names;
    // tesseract is then given that file, so no path can read as one of its options.
    const fs::path real = resolve_target(path);
    if (auto closed = check_read_path(real, real.string()); !closed) return err(closed.error());

    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG ||
            errno == EACCES)
            return err(ToolError::invalid_input("文件不存在: " + path));
        return err(ToolError::execution("无法读取文件元数据: " + platform::sys_error(errno)));
    }
    if (!S_ISREG(st.st_mode)) return err(ToolError::invalid_input("路径不是文件: " + path));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes)
        return err(ToolError::invalid_input("图片超过 20MB，请压缩后重试"));

    std::string name = fs::path(path).filename().string();
    std::string ext;
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
        ext = name.substr(dot + 1);
        for (auto& c : ext)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    bool accepted = false;
    std::string list;
    for (const char* e : kExtensions) {
        accepted |= ext == e;
        if (!list.empty()) list += ", ";
        list += e;
    }
    if (!accepted)
        return err(ToolError::invalid_input("不支持的图片格式: ." + ext + "。支持的格式: " + list));

    std::string language = "auto";
    if (args.contains("language") && args["language"].is_string())
        language = args["language"].get<std::string>();
    if (language == "auto") language = "chi_sim+eng";

    // The image is read once, through the descriptor the read guard checked; its header and
    // tesseract's copy are made from those bytes.
    auto bytes =
        platform::read_regular_file(real, kMaxImageBytes, &cancel, guarded_read(real.string()));
    if (!bytes) {
        const auto& f = bytes.error();
        if (f.kind == platform::ReadFailure::Kind::Refused)
            return err(ToolError::permission_denied(f.reason));
        if (f.kind == platform::ReadFailure::Kind::TooLarge)
            return err(ToolError::invalid_input("图片超过 20MB，请压缩后重试"));
        return err(ToolError::execution(f.describe(path)));
    }
    if (auto size = image_size(std::string_view(*bytes).substr(0, kHeaderBytes));
        size && size->width * size->height > kMaxImagePixels) {
        return err(ToolError::invalid_input(fmt::format(
            "图片尺寸为 {} × {}（约 {} 百万像素），超过 {} 百万像素的上限，未识别。请缩小后重试",
            size->width, size->height, size->width * size->height / 1'000'000,
            kMaxImagePixels / 1'000'000)));
    }
    if (!on_path("tesseract")) return err(ToolError::execution(kNoEngine));

    platform::RunOptions opts;
    opts.cancel = &cancel;
    // Its memory bound is set where it is started.
    opts.spawn.memory = std::size_t(kTesseractMemoryMiB) << 20;
    auto copy = ImageCopy::of(*bytes);
    if (!copy) return err(ToolError::execution("Tesseract 执行失败: " + copy.error()));
    auto run =
        platform::run_capture({"tesseract", copy->path(), "stdout", "-l", language}, opts);
    if (!run) {
        if (run.error().kind == platform::RunFailure::Cancelled)
            return err(ToolError::execution("Tesseract 执行失败: cancelled"));
        if (run.error().kind == platform::RunFailure::MemoryLimit)
            return err(ToolError::execution(fmt::format(
                "Tesseract 识别失败：超出内存上限（{} MB），图片未识别: {}", kTesseractMemoryMiB,
                run.error().message)));
        return err(ToolError::execution("Tesseract 执行失败: " + run.error().message));
    }
    if (!run->status.success()) {
        std::string errtext = to_valid_utf8(run->err);
        // Only the message tesseract prints for missing language data: it says "not found" for
        // an unreadable image too.
        if (errtext.find("Failed loading language") != std::string::npos)
            return err(ToolError::execution(kNoLanguage));
        if (errtext.find("bad_alloc") != std::string::npos ||
            errtext.find("annot allocate") != std::string::npos)
            return err(ToolError::execution(fmt::format(
                "Tesseract 识别失败：超出内存上限（{} MB），图片未识别", kTesseractMemoryMiB)));
        if (run->status.signal != 0)
            return err(ToolError::execution(
                fmt::format("Tesseract 异常退出（信号 {}），可能超出内存上限（{} MB），图片未识别",
                            run->status.signal, kTesseractMemoryMiB)));
        return err(ToolError::execution("Tesseract 识别失败: " + errtext));
    }
    std::string text = trim_ws(to_valid_utf8(run->out));
    if (text.empty()) return std::string("未识别出文字（图片中可能没有文字或文字不清晰）");
    return text;
}

Effect ImageToTextTool::effect(const nlohmann::json& args) const {
    auto path = effect_string_arg(args, "path");
    // A call that names no file reads nothing (the tool refuses it), but cannot say so.
    if (path.empty()) return Effect::unknown_effect();
    Effect e = Effect::reading(path);
    e.programs = {"sh", "tesseract"};  // tesseract, under a shell that bounds its output
    return e;
}

}  // namespace zv::tools

// image_to_text with the real tesseract on images chromium renders here, and PDF text with
// poppler on files chromium prints and on small hand-written ones, read_file included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <thread>

#include "../chromium_util.hpp"
#include "../test_util.hpp"
#include "support/memory_peak.hpp"
#include "support/pdf_file.hpp"
#include "support/temp_dir.hpp"
#include "tools/files/read_file.hpp"
#include "tools/web/image_size.hpp"
#include "tools/web/image_to_text.hpp"
#include "tools/web/pdf_streams.hpp"
#include "tools/web/pdf_text.hpp"

namespace zv::tools {
namespace {

using test::err_text;
using test::ok_text;
using test::run;

// Runs the image and PDF tools against real programs and checks the text or the exact error that
// comes back. Each fixture has chromium render one document per suite into a shared directory,
// while damaged, oversized or hostile inputs are built byte by byte in a directory of the test's
// own. Fake tesseract scripts placed first on PATH let the tests see whether the program ran, with
// what limit, and whether it was killed. The PDF tests go from extraction through the inflate
// budget to read_file, which gets its extractor through a hook.
const char* kOcrPage =
    "<html><body style='margin:20px;background:#fff;color:#000;font-family:\"WenQuanYi Micro "
    "Hei\";font-size:48px'><div>Hello OCR 12345</div><div>\u4f60\u597d\u4e16\u754c</div></body>"
    "</html>";

// The rendered picture is shared by the suite because starting chromium is slow, so tests must not
// change it. gtest builds a new fixture object for each test, which gives each one a fresh tmp and
// tool.
class ImageToText : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new zv::test::TempDir();
        auto png = dir_->path() / "ocr.png";
        ASSERT_TRUE(test::chromium_render(
            dir_->path(), kOcrPage,
            {"--screenshot=" + png.string(), "--window-size=700,220", "--hide-scrollbars"}, png));
    }
    static void TearDownTestSuite() {
        // The directory is held by pointer so that it can be deleted here, at the end of the
        // suite, and not during static destruction.
        delete dir_;
        dir_ = nullptr;
    }
    static std::filesystem::path png() { return dir_->path() / "ocr.png"; }
    static zv::test::TempDir* dir_;
    zv::test::TempDir tmp;
    ImageToTextTool tool;
};
zv::test::TempDir* ImageToText::dir_ = nullptr;

TEST_F(ImageToText, ReadsEnglishAndChineseLines) {
    auto text = ok_text(run(tool, {{"path", png().string()}}));
    EXPECT_NE(text.find("Hello OCR 12345"), std::string::npos) << text;
    // Tesseract may put spaces between Chinese characters, so they are dropped before the search.
    // Going byte by byte is fine in UTF-8, where a space byte never occurs inside a longer
    // character.
    std::string no_spaces;
    for (char c : text)
        if (c != ' ') no_spaces += c;
    EXPECT_NE(no_spaces.find("\u4f60\u597d\u4e16\u754c"), std::string::npos) << text;
    EXPECT_NE(ok_text(run(tool, {{"path", png().string()}, {"language", "eng"}})).find("Hello OCR"),
              std::string::npos);
}

TEST_F(ImageToText, SchemaAndFileChecks) {
    EXPECT_EQ(tool.name(), "image_to_text");
    EXPECT_EQ(tool.input_schema()["properties"]["language"]["default"], "auto");
    EXPECT_EQ(tool.input_schema()["required"], nlohmann::json::array({"path"}));
    // The upper-case extension must be accepted: this file gets as far as tesseract below.
    auto photo = tmp.write("photo.PNG", "x");
    auto pdf = tmp.write("scan.pdf", "x");
    auto bare = tmp.write("noext", "x");
    // A name that is just a leading dot and letters has no extension to std::filesystem, so .png
    // is refused like noext, with an empty extension in the message.
    auto dot = tmp.write(".png", "x");
    auto exact = tmp / "exact.png";
    auto over = tmp / "over.png";
    // Sparse files: sizes without the disk.
    ASSERT_EQ(::truncate(tmp.write("exact.png", "").c_str(), 20971520), 0);
    // The limit is 20 × 1024 × 1024 = 20971520 bytes and is inclusive: exact.png is right on it
    // and goes through, this one is a single byte over.
    ASSERT_EQ(::truncate(tmp.write("over.bmp", "").c_str(), 20971521), 0);
    const std::string list = "png, jpg, jpeg, webp, bmp, gif, tiff, tif";
    struct Case {
        nlohmann::json args;
        std::string want;
    };
    // A path of the wrong type gets the same message as an absent one, and a directory is reported
    // as not being a file, not as having a bad format.
    const Case cases[] = {
        {nlohmann::json::object(), "Invalid input: 缺少 'path' 参数"},
        {{{"path", 3}}, "Invalid input: 缺少 'path' 参数"},
        {{{"path", (tmp / "missing.png").string()}},
         "Invalid input: 文件不存在: " + (tmp / "missing.png").string()},
        {{{"path", tmp.path().string()}}, "Invalid input: 路径不是文件: " + tmp.path().string()},
        {{{"path", pdf.string()}}, "Invalid input: 不支持的图片格式: .pdf。支持的格式: " + list},
        {{{"path", bare.string()}}, "Invalid input: 不支持的图片格式: .。支持的格式: " + list},
        {{{"path", dot.string()}}, "Invalid input: 不支持的图片格式: .。支持的格式: " + list},
        {{{"path", (tmp / "over.bmp").string()}}, "Invalid input: 图片超过 20MB，请压缩后重试"},
    };
    for (const auto& c : cases) EXPECT_EQ(err_text(run(tool, c.args)), c.want) << c.args.dump();
    // Accepted shapes reach tesseract, which fails on what is not an image.
    auto bad = err_text(run(tool, {{"path", photo.string()}}));
    // The file holds just "x", so an image whose size cannot be read from its header is not
    // refused for that; the decision is left to tesseract.
    EXPECT_TRUE(bad.starts_with("Execution error: Tesseract 识别失败: ")) << bad;
    EXPECT_TRUE(
        err_text(run(tool, {{"path", exact.string()}})).starts_with("Execution error: Tesseract"));
    (void)over;
}

TEST_F(ImageToText, MissingLanguageAndMissingProgram) {
    auto e = err_text(run(tool, {{"path", png().string()}, {"language", "zz_nope"}}));
    EXPECT_EQ(
        e,
        "Execution error: Tesseract 语言包缺失。请安装中文语言包：\nmacOS: brew install "
        "tesseract-lang\nUbuntu/Debian: sudo apt install tesseract-ocr-chi-sim\nFedora: sudo "
        "dnf install tesseract-langpack-chi_sim\nArch: sudo pacman -S tesseract-data-chi_sim");
    EXPECT_EQ(e.size() - std::string("Execution error: ").size(), 240u);

    // PATH now names a directory with no tesseract in it, so the lookup fails even on a machine
    // that has one installed.
    zv::test::ScopedEnv path("PATH", tmp.path().string());
    auto none = err_text(run(tool, {{"path", png().string()}}));
    ASSERT_TRUE(none.starts_with("Execution error: 未检测到可用的 OCR 引擎。\n\nmacOS 用户："));
    // Sizes count UTF-8 bytes, three for each Chinese character. Only the start and the end of
    // this message are compared, so the length guards the middle.
    EXPECT_EQ(none.size() - std::string("Execution error: ").size(), 538u);
    EXPECT_TRUE(
        none.ends_with("\nWindows 用户：scoop install tesseract  或   choco install tesseract"));
}

TEST_F(ImageToText, AbandonedCallKillsTesseract) {
    // A tesseract that never ends stands in for a slow recognition.
    auto bin = tmp / "bin";
    std::filesystem::create_directories(bin);
    // The shell writes its own process id and then exec replaces it with sleep under the same id,
    // so the pid file names the process that has to die.
    auto fake = tmp.write("bin/tesseract", "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 60\n");
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    // The fake comes first on PATH, but the system directories must stay on it for the script to
    // find sleep.
    zv::test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    CancelFlag cancel;
    // The cancel comes from another thread because execute blocks. The 300 ms give the script time
    // to write its pid file, which is read afterwards.
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel.cancel();
    });
    auto started = std::chrono::steady_clock::now();
    auto r = tool.execute({{"path", png().string()}}, cancel);
    t.join();
    EXPECT_FALSE(r.ok());
    // Far less than the 60 seconds of sleep, so waiting for the child to finish would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    auto pid = std::stoi(zv::test::read_file(bin / "tesseract.pid"));
    // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
    // waited for would still count as existing.
    EXPECT_NE(::kill(pid, 0), 0);  // gone, and reaped
}

// A small file that claims 40,000 × 40,000 pixels is refused from its header, before tesseract
// runs; what does run gets a memory limit.
TEST_F(ImageToText, AnImageBombIsRefusedAndTesseractRunsUnderAMemoryLimit) {
    auto bin = tmp / "bin";
    std::filesystem::create_directories(bin);
    // Says the limit it was given, and leaves a mark that it ran.
    auto fake = tmp.write("bin/tesseract", "#!/bin/sh\ntouch \"$0.ran\"\nulimit -d\n");
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    zv::test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

    std::string bytes = "\x89PNG\r\n\x1a\n";
    // Literals with zero bytes need an explicit length, or the string would end at the first zero.
    // 0x0d is the header chunk's length, the 13 bytes added next.
    bytes += std::string("\0\0\0\x0dIHDR", 8);
    bytes += std::string("\0\0\x9c\x40\0\0\x9c\x40\x08\x02\0\0\0", 13);  // 40000 × 40000, RGB
    bytes += std::string("\0\0\0\0", 4) + std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    // About 1.5 MB keeps the file well under the 20 MB limit, so the refusal has to come from the
    // pixel count: 40000 × 40000 is 1600 million against a limit of 50 million.
    bytes += std::string(1500 * 1024, '\0');  // the compressed rows' size
    auto bomb = tmp.write("bomb.png", bytes);
    EXPECT_EQ(
        err_text(run(tool, {{"path", bomb.string()}})),
        "Invalid input: 图片尺寸为 40000 × 40000（约 1600 百万像素），超过 50 百万像素的上限，"
        "未识别。请缩小后重试");
    EXPECT_FALSE(std::filesystem::exists(bin / "tesseract.ran"));

    // ulimit -d prints units of 1024 bytes, so 3072 × 1024 of them is a data limit of 3 GiB. The
    // script's output comes back as the recognised text, without its final newline.
    EXPECT_EQ(ok_text(run(tool, {{"path", png().string()}})), std::to_string(3072 * 1024));
    EXPECT_TRUE(std::filesystem::exists(bin / "tesseract.ran"));
}

TEST(ImageSize, EachFormatsHeader) {
    // Takes ints because values above 127 would not fit a signed char in a braced list, and
    // because zero bytes are kept this way.
    auto bytes = [](std::initializer_list<int> b) {
        std::string s;
        for (int c : b) s += static_cast<char>(c);
        return s;
    };
    // Byte order and layout differ by format. PNG is big-endian: 0, 0, 1, 0 is 256. GIF is
    // little-endian: 0x20, 0x03 is 0x0320 = 800. A BMP height of -100 marks rows stored top down
    // and counts as 100. JPEG puts height before width, 0x012C = 300 and then 0x0190 = 400.
    // Extended WebP stores 24-bit values less one, so 0x009C3F = 39999 means 40000. The TIFF
    // entries hold a 16-bit width and a 32-bit height, both 0x1F40 = 8000.
    struct Case {
        const char* name;
        std::string head;
        std::optional<ImageSize> size;
    } cases[] = {
        {"png",
         "\x89PNG\r\n\x1a\n" + bytes({0, 0, 0, 13}) + "IHDR" + bytes({0, 0, 1, 0, 0, 0, 0, 200}),
         ImageSize{256, 200}},
        {"gif", "GIF89a" + bytes({0x20, 0x03, 0x58, 0x02}), ImageSize{800, 600}},
        {"bmp, rows top down",
         "BM" + std::string(16, '\0') + bytes({100, 0, 0, 0, 0x9c, 0xff, 0xff, 0xff}),
         ImageSize{100, 100}},
        {"jpeg after its metadata",
         bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0xFF, 0xC0, 0, 17, 8, 0x01, 0x2C, 0x01, 0x90,
                3}) +
             std::string(16, '\0'),
         ImageSize{400, 300}},
        {"webp extended",
         "RIFF" + std::string(4, '\0') + "WEBPVP8X" + std::string(8, '\0') +
             bytes({0x3f, 0x9c, 0, 0x3f, 0x9c, 0}) + std::string(4, '\0'),
         ImageSize{40000, 40000}},
        {"tiff",
         std::string("II*\0\x08\0\0\0", 8) + bytes({2, 0}) +
             bytes({0, 1, 3, 0, 1, 0, 0, 0, 0x40, 0x1f, 0, 0}) +
             bytes({1, 1, 4, 0, 1, 0, 0, 0, 0x40, 0x1f, 0, 0}),
         ImageSize{8000, 8000}},
        {"cut png", "\x89PNG\r\n\x1a\n", std::nullopt},
        {"text", "hello, not an image", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = image_size(c.head);
        // Must stop the test on a mismatch, since c.size is dereferenced below whenever got holds
        // a value.
        ASSERT_EQ(got.has_value(), c.size.has_value());
        if (got) {
            EXPECT_EQ(got->width, c.size->width);
            EXPECT_EQ(got->height, c.size->height);
        }
    }
}

using zv::test::make_pdf;

// Builds a one-page PDF; objects are numbered from 1 in list order, which is what references such
// as 4 0 R rely on. The count is pasted in as text, so a caller can claim more pages than the
// single one present.
std::string text_pdf(const std::string& count) {
    std::string content = "BT /F1 12 Tf 20 100 Td (Hello PDF) Tj ET";
    return make_pdf(
        {"<< /Type /Catalog /Pages 2 0 R >>",
         "<< /Type /Pages /Kids [3 0 R] /Count " + count + " >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
         "/Resources << /Font << /F1 5 0 R >> >> >>",
         "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
         "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
}

// Standard error as a file while `f` runs.
template <class F>
std::string stderr_during(F&& f) {
    zv::test::TempDir d;
    auto p = d / "stderr";
    // Flushed before the switch so that earlier buffered output goes to the real stderr, and again
    // after f so that its output lands in the file. Redirecting descriptor 2 itself also catches
    // writes by C libraries and child processes.
    fflush(stderr);
    int saved = ::dup(2);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
    f();
    fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    return zv::test::read_file(p);
}

class PdfText : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new zv::test::TempDir();
        // Two page breaks in a row leave the second of the three pages empty.
        std::string html =
            "<html><body style='font-family:\"WenQuanYi Micro Hei\"'>"
            "<p>First page words</p><div style='page-break-after:always'></div>"
            "<div style='page-break-after:always'></div>"
            "<p>Third page \u4e2d\u6587\u6587\u5b57</p></body></html>";
        auto pdf = dir_->path() / "printed.pdf";
        ASSERT_TRUE(test::chromium_render(
            dir_->path(), html, {"--print-to-pdf=" + pdf.string(), "--no-pdf-header-footer"}, pdf));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static zv::test::TempDir* dir_;
    zv::test::TempDir tmp;
};
zv::test::TempDir* PdfText::dir_ = nullptr;

TEST_F(PdfText, PrintedPagesInOrderWithAnEmptyPage) {
    auto r = extract_pdf_text(dir_->path() / "printed.pdf");
    ASSERT_TRUE(r.ok()) << r.error().display();
    const std::string& t = *r;
    auto p1 = t.find("--- Page 1 ---\n");
    auto p2 = t.find("--- Page 2 ---\n");
    auto p3 = t.find("--- Page 3 ---\n");
    ASSERT_EQ(p1, 0u) << t;
    ASSERT_NE(p2, std::string::npos) << t;
    ASSERT_NE(p3, std::string::npos) << t;
    EXPECT_NE(t.substr(0, p2).find("First page words"), std::string::npos);
    // The page heading with its newline is 15 bytes long, so the search starts right after it. The
    // next byte that is not a space, newline or form feed must begin page 3.
    EXPECT_EQ(t.find_first_not_of(" \n\f", p2 + 15), p3) << t;  // the empty page
    EXPECT_NE(t.substr(p3).find("\u4e2d\u6587\u6587\u5b57"), std::string::npos) << t;
    EXPECT_EQ(t.back(), '\n');
}

TEST_F(PdfText, HandWrittenAndDamagedFiles) {
    auto good = tmp.write("one.pdf", text_pdf("1"));
    auto r = extract_pdf_text(good);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_TRUE(r->starts_with("--- Page 1 ---\nHello PDF")) << *r;

    auto whole = text_pdf("1");
    // Half the file loses its end, where a PDF keeps the cross-reference table and trailer.
    auto truncated = tmp.write("cut.pdf", whole.substr(0, whole.size() / 2));
    auto not_pdf = tmp.write("notes.pdf", "just some text");
    auto empty = tmp.write("empty.pdf", "");
    // Claims a hundred million pages but holds one; a loop that trusted the number would break the
    // time bound below.
    auto huge = tmp.write("huge.pdf", text_pdf("100000000"));
    std::string errors = stderr_during([&] {
        for (const auto& p : {not_pdf, empty, tmp / "missing.pdf"}) {
            auto e = extract_pdf_text(p);
            ASSERT_FALSE(e.ok());
            EXPECT_TRUE(e.error().display().starts_with("Execution error: failed to open PDF '" +
                                                        p.string() + "': "))
                << e.error().display();
        }
        auto missing = extract_pdf_text(tmp / "missing.pdf");
        EXPECT_NE(missing.error().text().find("No such file or directory"), std::string::npos);
        // A damaged file may still open (poppler rebuilds the table); it never crashes.
        (void)extract_pdf_text(truncated);
        auto started = std::chrono::steady_clock::now();
        auto h = extract_pdf_text(huge);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        // Poppler counts the pages it can find (none here, as the count is beyond belief).
        if (h.ok()) {
            EXPECT_TRUE(h->empty() || h->find("Hello PDF") != std::string::npos) << *h;
        }
    });
    // Poppler reports syntax errors on stderr by default, which would spoil a terminal program's
    // screen, so even damaged files must leave it empty.
    EXPECT_EQ(errors, "");
}

// A small file whose one Flate stream inflates to 100 MB of page content: the stream is cut at
// the budget before poppler sees it, the text says so, and memory stays far below what poppler
// would lay out (the whole stream: half a gigabyte and more).
TEST_F(PdfText, ABombStreamIsCutAtTheInflateBudget) {
    const std::string op =
        "BT /F1 12 Tf 20 100 Td (Hello PDF) Tj ET" + std::string(200, ' ') + "\n";
    // One op is 241 bytes, so 272 of them make a block of 65552 bytes that ends on a whole op.
    std::string block;
    while (block.size() < 64 * 1024) block += op;
    const std::size_t inflated = std::size_t{100} << 20;
    std::string packed;
    {
        z_stream z{};
        ASSERT_EQ(deflateInit(&z, 6), Z_OK);
        unsigned char out[64 * 1024];
        for (std::size_t done = 0; done < inflated; done += block.size()) {
            // Z_FINISH may be given only with the final input. With 65552-byte blocks that is the
            // 1600th, which takes the total just past 100 MiB.
            const bool last = done + block.size() >= inflated;
            z.next_in = reinterpret_cast<Bytef*>(block.data());
            z.avail_in = static_cast<uInt>(block.size());
            // A full output buffer means deflate may have more to hand over, so it is called again
            // until some room is left. Stopping earlier would lose input or the stream's end.
            do {
                z.next_out = out;
                z.avail_out = sizeof out;
                deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
                packed.append(reinterpret_cast<char*>(out), sizeof out - z.avail_out);
            } while (z.avail_out == 0);
        }
        deflateEnd(&z);
    }
    // Keeps the premise true: less than 1 MiB on disk for 100 MiB of content.
    ASSERT_LT(packed.size(), 1u << 20);
    auto bomb = tmp.write(
        "bomb.pdf",
        make_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
                  "/Resources << /Font << /F1 5 0 R >> >> >>",
                  "<< /Length " + std::to_string(packed.size()) +
                      " /Filter /FlateDecode >>\nstream\n" + packed + "\nendstream",
                  "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}));
    packed.clear();
    packed.shrink_to_fit();
    const auto before = zv::test::peak_rss_bytes();
    // Growth is held to 64 MiB, less than the stream's full size, so inflating it whole in this
    // process would show up. A cut stream is not an error: the call succeeds with the text it
    // could read and a closing note.
    auto r = extract_pdf_text(bomb);
    if (zv::test::kMemoryPeaksMeasurable)
        EXPECT_LT(zv::test::peak_rss_bytes() - before, std::size_t{64} << 20);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_TRUE(r->starts_with("--- Page 1 ---\nHello PDF")) << r->substr(0, 100);
    EXPECT_TRUE(
        r->ends_with("[PDF text cut: 1 of its compressed streams inflate past the reading "
                     "budget (1 MB a stream, 16 MB in all); the text past that is left "
                     "out]\n"))
        << r->substr(r->size() - std::min<std::size_t>(r->size(), 200));

    // Streams within the budget are left as they are; the budget counts across streams.
    auto stream = [](std::size_t size) {
        std::string text(size, 'x');
        uLongf room = compressBound(text.size());
        std::string z(room, '\0');
        compress2(reinterpret_cast<Bytef*>(z.data()), &room,
                  reinterpret_cast<const Bytef*>(text.data()), text.size(), 9);
        // compress2 sets room to the real compressed size, and the spare bytes must go before
        // Length is written from the string's size.
        z.resize(room);
        return "<< /Length " + std::to_string(z.size()) + " /Filter /FlateDecode >>\nstream\n" + z +
               "\nendstream";
    };
    // There is no catalog or page here, as the limiter is called directly and poppler never reads
    // this file.
    std::string two = make_pdf({stream(600'000), stream(600'000)});
    const std::string copy = two;
    EXPECT_EQ(limit_pdf_streams(two).streams_cut, 0u);
    EXPECT_EQ(two, copy);
    // Each stream fits on its own, but together they need 1,200,000 bytes. The first takes 600,000
    // of the roughly one million allowed, and the second finds too little left and is cut.
    EXPECT_EQ(limit_pdf_streams(two, PdfBudget{std::size_t{1} << 20, 1'000'000}).streams_cut, 1u);
    // A PDF finds its objects by byte offset, so the cut has to be made in place; a shorter file
    // would make the cross-reference table point to the wrong bytes.
    EXPECT_EQ(two.size(), copy.size());  // every offset stays true
}

TEST_F(PdfText, ReadFileEndToEnd) {
    // Has to come before the read, since read_file reaches the PDF extractor through this hook.
    set_pdf_text_extractor(extract_pdf_text);
    auto copy = tmp / "doc.pdf";
    std::filesystem::copy_file(dir_->path() / "printed.pdf", copy);
    // The path given to the tool is relative, so the working directory has to be the one holding
    // the copy.
    test::ScopedCwd cwd(tmp.path());
    ReadFileTool read;
    auto text = ok_text(run(read, {{"path", "doc.pdf"}, {"intent", "entire file"}}));
    EXPECT_NE(text.find("First page words"), std::string::npos) << text;
    EXPECT_NE(text.find("--- Page 3 ---"), std::string::npos) << text;
}

}  // namespace
}  // namespace zv::tools

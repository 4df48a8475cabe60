// The skill store on real folders: shadowing, file forms, install, delete, the flag and the index.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../support/temp_dir.hpp"
#include "skills/store.hpp"
#include "skills/tools.hpp"

namespace zv::skills {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The order of the members matters: the paths are built from tmp, and the store from home and
// project. No skills folder exists until put makes one, so a test decides which are there. The
// store's last argument, true, leaves out the built-in skills.
struct Folders {
    TempDir tmp;
    fs::path home = tmp / "home/.zorvinta";
    fs::path project = tmp / "project";
    fs::path user_dir = home / "skills";
    fs::path project_dir = project / ".zorvinta/skills";
    SkillStore store{home, project, true};
    // Creates missing parent folders and replaces an existing file. The temporary stream closes at
    // the end of the statement, so the next store call sees the full text.
    void put(const fs::path& p, const std::string& text) const {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
};

// There is no name key, so the skill is named after its file or folder. Descriptions of equal
// length give files of equal size, which the test of repeated calls uses.
std::string skill_text(const std::string& desc) {
    return "---\ndescription: " + desc + "\n---\nBody of " + desc;
}

TEST(SkillStore, ProjectShadowsUserAndDeleteRemovesOneAtATime) {
    Folders f;
    f.put(f.user_dir / "deploy.md", skill_text("user"));
    f.put(f.project_dir / "deploy/SKILL.md", skill_text("project"));
    f.put(f.project_dir / "deploy/notes.txt", "keep");
    // Both scopes hold a "deploy", one as a file and one as a folder. The list has one entry for
    // the name, and the project's wins.
    auto all = f.store.load_all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].description, "project");
    EXPECT_EQ(f.store.find("deploy")->scope, SkillScope::Project);
    ASSERT_TRUE(f.store.remove("deploy"));
    // Deleting the folder form must not take the user's other files with it: notes.txt stays.
    EXPECT_TRUE(fs::exists(f.project_dir / "deploy/notes.txt"));
    // With the project's skill gone, the user's shows again under the name, and the second remove
    // takes that one.
    EXPECT_EQ(f.store.find("deploy")->description, "user");
    ASSERT_TRUE(f.store.remove("deploy"));
    auto gone = f.store.remove("deploy");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(), "Skill 'deploy' not found");
    // "explore" is the name of a built-in skill, but this store was made without them, so it is
    // simply not found.
    EXPECT_EQ(f.store.remove("explore").error().kind, SkillError::Kind::NotFound);
}

TEST(SkillStore, ListingRulesAndBrokenFiles) {
    Folders f;
    // When foo/SKILL.md and foo.md stand side by side, the folder form wins.
    f.put(f.user_dir / "foo/SKILL.md", skill_text("folder"));
    f.put(f.user_dir / "foo.md", skill_text("file"));
    f.put(f.user_dir / "renamed.md", "---\nname: bar\ndescription: d\n---\nB");
    f.put(f.user_dir / "broken.md", "---\nname: [\n---\nB");
    f.put(f.user_dir / "notes.txt", "x");
    // The extension is compared with its case, so README.MD is left out, while README.md counts as
    // a skill even without front matter.
    f.put(f.user_dir / "README.MD", "x");
    f.put(f.user_dir / "README.md", "readme");
    f.put(f.tmp / "elsewhere/linked/SKILL.md", skill_text("linked"));
    fs::create_directory_symlink(f.tmp / "elsewhere/linked", f.user_dir / "linked");
    std::vector<std::string> names;
    for (auto& s : f.store.load_all()) names.push_back(s.name);
    // Names are sorted by byte value, which puts upper-case letters before lower-case ones.
    EXPECT_EQ(names, (std::vector<std::string>{"README", "bar", "foo"}));
    EXPECT_EQ(f.store.find("foo")->description, "folder");
    // The file name still finds a skill whose front matter gives it another name, as long as no
    // listed skill has that name.
    EXPECT_EQ(f.store.find("renamed")->name, "bar");
    // The name the listing shows finds the skill too.
    EXPECT_EQ(f.store.find("bar")->path, (f.user_dir / "renamed.md").string());
    // A skill folder that is a link out of the skills folder is not read.
    EXPECT_FALSE(f.store.find("linked"));
    EXPECT_FALSE(f.store.find("broken"));
}

TEST(SkillStore, UnreadableFileIsSkipped) {
    // The locked file can be read by root whatever its mode, so the test would prove nothing
    // there.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    Folders f;
    f.put(f.user_dir / "good.md", skill_text("good"));
    f.put(f.user_dir / "locked.md", skill_text("locked"));
    ::chmod((f.user_dir / "locked.md").c_str(), 0);
    auto all = f.store.load_all();
    // One unreadable file is left out of the list and does not stop the others from loading.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "good");
}

TEST(SkillStore, InstallRules) {
    Folders f;
    // The project's skills folder does not exist yet, so install has to create it.
    auto p = f.store.install("new", SkillScope::Project, "text");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, f.project_dir / "new.md");
    EXPECT_EQ(test::read_file(*p), "text");
    auto again = f.store.install("new", SkillScope::Project, "other");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "Skill 'new' already exists");
    // A refused install leaves the existing text as it was.
    EXPECT_EQ(test::read_file(*p), "text");
    EXPECT_EQ(f.store.install("a b", SkillScope::User, "t").error().display(),
              "Invalid skill name 'a b': use letters, digits, _, -, .");
    // Without a project root the project scope cannot be installed to, and one folder remains, the
    // user's.
    SkillStore no_root(f.home, std::nullopt, true);
    EXPECT_EQ(no_root.install("x", SkillScope::Project, "t").error().display(),
              "Project scope requires a workspace root");
    EXPECT_EQ(no_root.skill_dirs().size(), 1u);
}

TEST(SkillStore, DotNamesNeverLeaveTheFolder) {
    Folders f;
    // These files would be hit if a name were joined to the folder unchecked: "." leads to
    // SKILL.md in the skills folder itself, ".." to the one above it. With them in place, a
    // refusal cannot be mistaken for a file that merely does not exist.
    f.put(f.user_dir / "SKILL.md", skill_text("inside"));
    f.put(f.home / "SKILL.md", skill_text("above"));
    f.put(f.home / "...md", skill_text("x"));
    for (const char* name : {".", "..", "../x", "/"}) {
        EXPECT_FALSE(f.store.find(name)) << name;
        EXPECT_FALSE(f.store.remove(name)) << name;
        EXPECT_FALSE(f.store.install(name, SkillScope::User, "t")) << name;
        EXPECT_FALSE(f.store.set_daily_disabled(name, true)) << name;
    }
    // The refused calls must also have changed nothing: both files keep their text and the folder
    // is still there.
    EXPECT_EQ(test::read_file(f.user_dir / "SKILL.md"), skill_text("inside"));
    EXPECT_EQ(test::read_file(f.home / "SKILL.md"), skill_text("above"));
    EXPECT_TRUE(fs::is_directory(f.user_dir));
}

TEST(SkillStore, DailyFlagKeepsEveryOtherKey) {
    Folders f;
    // The text holds a quoted value and a key the store does not know. Both must survive, which
    // writing the file anew from the parsed fields would not ensure.
    const std::string text =
        "---\nname: s\ndescription: \"a: b\"\nmodel: m1\nallowed-tools: grep\nextra: "
        "1\n---\n\nBody\n";
    f.put(f.user_dir / "s.md", text);
    EXPECT_TRUE(f.store.set_daily_disabled("s", true).ok());
    auto s = f.store.find("s");
    EXPECT_TRUE(s->daily_disabled);
    EXPECT_EQ(s->model, "m1");
    EXPECT_EQ(s->allowed_tools, std::vector<std::string>{"grep"});
    EXPECT_NE(test::read_file(f.user_dir / "s.md").find("extra: 1"), std::string::npos);
    // The flag takes the skill out of the daily index only; the full index below still lists it.
    EXPECT_EQ(f.store.index_daily(), "");
    EXPECT_NE(f.store.index_all().find("- s — a: b"), std::string::npos);
    EXPECT_TRUE(f.store.set_daily_disabled("s", false).ok());
    // Switching the flag off writes false and does not remove the line. The key was added after
    // the last one, and the rest is the same byte for byte, quotes included.
    EXPECT_EQ(test::read_file(f.user_dir / "s.md"),
              "---\nname: s\ndescription: \"a: b\"\nmodel: m1\nallowed-tools: grep\nextra: "
              "1\ndaily_disabled: false\n---\n\nBody\n");
}

// The dashboard names a skill by its front-matter name; the flag lands in the file it came from.
TEST(SkillStore, DailyFlagFindsASkillByItsFrontMatterName) {
    Folders f;
    // The file name and the listed name differ on purpose, so a path built from the name given
    // would miss this file.
    f.put(f.user_dir / "file-name.md", "---\nname: shown-name\ndescription: d\n---\n\nBody\n");
    EXPECT_TRUE(f.store.set_daily_disabled("shown-name", true).ok());
    EXPECT_NE(test::read_file(f.user_dir / "file-name.md").find("daily_disabled: true"),
              std::string::npos);
    EXPECT_TRUE(f.store.find("shown-name")->daily_disabled);
}

// When names collide, the file written is the one of the skill the index shows under the name.
TEST(SkillStore, DailyFlagWritesTheFileOfTheSkillTheIndexShows) {
    Folders f;
    // The names form a chain: alpha.md is listed as beta, and beta.md as gamma. other.md and the
    // user's delta.md are both listed as delta, where the project's wins.
    const std::string alpha = "---\nname: beta\ndescription: d\n---\n\nA\n";
    const std::string beta = "---\nname: gamma\ndescription: d\n---\n\nB\n";
    const std::string other = "---\nname: delta\ndescription: d\n---\n\nO\n";
    const std::string delta = "---\nname: delta\ndescription: d\n---\n\nU\n";
    f.put(f.project_dir / "alpha.md", alpha);
    f.put(f.project_dir / "beta.md", beta);
    f.put(f.project_dir / "other.md", other);
    f.put(f.user_dir / "delta.md", delta);
    auto flagged = [](const std::string& text) {
        return text.find("daily_disabled: true") != std::string::npos;
    };
    // "beta" is also a file name, but the listed name decides, so alpha.md is written and beta.md
    // stays untouched.
    ASSERT_TRUE(f.store.set_daily_disabled("beta", true).ok());
    EXPECT_TRUE(flagged(test::read_file(f.project_dir / "alpha.md")));
    EXPECT_EQ(test::read_file(f.project_dir / "beta.md"), beta);
    ASSERT_TRUE(f.store.set_daily_disabled("delta", true).ok());
    EXPECT_TRUE(flagged(test::read_file(f.project_dir / "other.md")));
    EXPECT_EQ(test::read_file(f.user_dir / "delta.md"), delta);
    const auto daily = f.store.index_daily();
    // gamma was never flagged and stays in the daily index. It would be missing if the flag for
    // "beta" had gone into beta.md.
    EXPECT_NE(daily.find("- gamma"), std::string::npos) << daily;
    EXPECT_EQ(daily.find("- beta"), std::string::npos) << daily;
    EXPECT_EQ(daily.find("- delta"), std::string::npos) << daily;
    // A write that cannot land is reported, not shown as done.
    fs::permissions(f.project_dir, fs::perms::owner_read | fs::perms::owner_exec);
    // The folder lacks write permission while gamma itself exists, so the failure comes from the
    // write and not from the lookup. Root is not held back by permissions, hence the condition.
    if (::geteuid() != 0) EXPECT_FALSE(f.store.set_daily_disabled("gamma", true));
    // Write permission is given back so that the folder can be changed again after this check.
    fs::permissions(f.project_dir, fs::perms::owner_all);
    EXPECT_EQ(f.store.set_daily_disabled("nobody", true).error().display(),
              "Skill 'nobody' not found");
}

TEST(SkillStore, EveryChangeShowsAtTheNextCall) {
    // What one call read may be kept for the next only while nothing in the folders changed.
    Folders f;
    // The store looks at the folders before they exist, so an empty result it keeps must not
    // outlive their creation.
    EXPECT_EQ(f.store.index_all(), "");  // neither folder exists yet
    // Each check calls index_all anew, so it also leaves behind whatever the store keeps for the
    // following step.
    auto shows = [&](const std::string& text) {
        return f.store.index_all().find(text) != std::string::npos;
    };
    // Each step changes the folders by hand, then the very next call must see it.
    f.put(f.user_dir / "a.md", skill_text("first"));  // a folder that appears later
    EXPECT_TRUE(shows("- a — first"));
    EXPECT_TRUE(shows("- a — first"));                // a call with nothing changed
    // "first" and "fixed" are equally long and the folder's entries stay the same, so neither file
    // size nor the list of names reveals this edit.
    f.put(f.user_dir / "a.md", skill_text("fixed"));  // same size, edited in place
    EXPECT_TRUE(shows("- a — fixed"));
    f.put(f.project_dir / "b/SKILL.md", skill_text("folder form"));
    EXPECT_TRUE(shows("- b — folder form"));
    EXPECT_TRUE(shows("- b — folder form"));
    // The edit happens one level down and again keeps the size, so looking at the skills folder
    // alone would miss it.
    f.put(f.project_dir / "b/SKILL.md", skill_text("edited form"));  // inside a skill's folder
    EXPECT_TRUE(shows("- b — edited form"));
    // The skill takes its name from its folder, so the rename must bring up "c" and drop "b".
    fs::rename(f.project_dir / "b", f.project_dir / "c");
    EXPECT_TRUE(shows("- c — edited form"));
    EXPECT_FALSE(shows("- b —"));
    fs::remove_all(f.project_dir);
    EXPECT_FALSE(shows("- c —"));
    // The user's a.md is still there, so the project's file has to shadow it again in a folder
    // that was removed and made anew.
    f.put(f.project_dir / "a.md", skill_text("project's"));  // the folder made anew
    EXPECT_TRUE(shows("- a — project's"));
    ASSERT_TRUE(f.store.remove("a").ok());
    EXPECT_TRUE(shows("- a — fixed"));  // the user's again
    EXPECT_TRUE(f.store.set_daily_disabled("a", true).ok());
    // "a" is the one skill left and it is flagged, so the daily index is empty text.
    EXPECT_EQ(f.store.index_daily(), "");
}

TEST(SkillStore, IndexTextAndCut) {
    // Nothing to list gives empty text, not a heading over an empty block.
    EXPECT_EQ(skills_index({}), "");
    Skill a;
    a.name = "a";
    a.description = "first";
    Skill b = a;
    b.name = "b";
    b.run_as = SkillRunAs::Subagent;
    Skill c = a;
    c.name = "c";
    c.description = "";
    // A skill without a description is not listed; when it is the only one, the result is empty as
    // well.
    EXPECT_EQ(skills_index({c}), "");
    EXPECT_EQ(skills_index({a, b, c}),
              "# Skills — playbooks you can invoke\n\nOne-liner index. Call `run_skill({ name: "
              "\"<skill-name>\", arguments: \"<task>\" })`. Entries tagged `[subagent]` spawn an "
              "isolated sub-agent.\n\n```\n- a — first\n- b [subagent] — first\n```");
    // Builds a skill whose index line is exactly len bytes long: fill is repeated while it fits
    // and "x" makes up the rest. The fixed start takes 8 bytes because the dash has three.
    auto list_of = [](std::size_t len, const std::string& fill) {
        Skill s;
        s.name = "n";
        std::string line = "- n — ";  // 8 bytes
        s.description = "";
        while (line.size() + s.description.size() + fill.size() <= len) s.description += fill;
        s.description += std::string(len - line.size() - s.description.size(), 'x');
        return s;
    };
    // Takes the list out from between the fences; the 4 steps over the opening fence and its line
    // break. Searching for the closing fence from the end keeps the heading text out.
    auto list = [](const std::string& index) {
        auto start = index.find("```\n") + 4;
        return index.substr(start, index.rfind("\n```") - start);
    };
    // 4000 bytes is the longest list that is shown whole.
    EXPECT_EQ(list(skills_index({list_of(4000, "x")})).size(), 4000u);
    // One byte more cuts the list down to 3950 bytes, not to 4000, and the note gives the rest:
    // 4001 - 3950 = 51.
    auto cut = list(skills_index({list_of(4001, "x")}));
    EXPECT_EQ(cut.substr(3950), "\n… (truncated 51 chars)");
    // A three-byte character straddling byte 3950 is cut before it.
    Skill wide;
    wide.name = "n";
    // The line start and the x's fill 3949 bytes, so the three-byte character covers offsets 3949
    // to 3951 and the cut at 3950 falls inside it. The cut moves back to 3949, and 4052 - 3949 =
    // 103 bytes are reported.
    wide.description = std::string(3949 - 8, 'x') + "\xE2\x82\xAC" + std::string(100, 'y');
    auto cut2 = list(skills_index({wide}));
    EXPECT_EQ(cut2.substr(0, 3949), "- n — " + std::string(3949 - 8, 'x'));
    EXPECT_EQ(cut2.substr(3949), "\n… (truncated 103 chars)");
}

// Every skill the index lists runs under the name it lists, whatever its file is called; a file
// of that name still comes first.
TEST(SkillTools, RunFindsTheListedName) {
    Folders f;
    // Neither of the first two skills is listed under its file or folder name, so running them by
    // the listed name needs more than a path lookup.
    f.put(f.project_dir / "sub.md", "---\nname: subby\ndescription: d\n---\nSub body");
    f.put(f.user_dir / "tools/SKILL.md", "---\nname: toolbox\ndescription: t\n---\nBox body");
    f.put(f.user_dir / "other.md", "---\nname: sub\ndescription: o\n---\nOther body");
    RunSkillTool run(f.store);
    CancelFlag cancel;
    EXPECT_NE(f.store.index_all().find("subby"), std::string::npos);
    auto ran = run.execute({{"name", "subby"}}, cancel);
    ASSERT_TRUE(ran);
    EXPECT_NE(ran->find("Sub body"), std::string::npos);
    ran = run.execute({{"name", "toolbox"}}, cancel);
    ASSERT_TRUE(ran);
    EXPECT_NE(ran->find("Box body"), std::string::npos);
    // "sub" is both a file name (sub.md, listed as subby) and other.md's listed name: the name
    // the list shows wins, so that list, show and run mean the same skill.
    EXPECT_EQ(f.store.find("sub")->path, (f.user_dir / "other.md").string());
    ran = run.execute({{"name", "sub"}}, cancel);
    ASSERT_TRUE(ran);
    EXPECT_NE(ran->find("Other body"), std::string::npos);
    EXPECT_EQ(run.execute({{"name", "nothing"}}, cancel).error().text(),
              "Skill 'nothing' not found");
}

// One name, one skill: two skills of one front-matter name in each pair of places (their file
// names differing, as in `fileA.md` beside `twin.md`). The list shows the winner once, marked with
// what it hides; find, run and delete take that same skill.
TEST(SkillStore, ANameMeansTheSkillTheListShowsInEveryPairOfPlaces) {
    enum Place { Project, User, Builtin };
    struct Case {
        Place first, second;
        std::string name;
    };
    // Each row is the place of the winner and the place of what it hides. The built-in rows need
    // the name of a real built-in skill, hence "explore"; the last two rows put both files into
    // one folder.
    const Case cases[] = {{Project, User, "twin"},
                          {Project, Builtin, "explore"},
                          {User, Builtin, "explore"},
                          {Project, Project, "twin"},
                          {User, User, "twin"}};
    for (const auto& c : cases) {
        Folders f;
        // The store in Folders has no built-in skills, so this test makes its own over the same
        // folders.
        SkillStore store{f.home, f.project, false};  // with the built-in skills
        // A built-in skill needs no file, so that place writes nothing. The description and the
        // body are the same word, which lets the checks tell the skills apart in either.
        auto put = [&](Place where, const std::string& file, const std::string& body) {
            if (where == Builtin) return;
            auto dir = where == Project ? f.project_dir : f.user_dir;
            f.put(dir / file, "---\nname: " + c.name + "\ndescription: " + body + "\n---\n" + body);
        };
        // Within one folder the first file name wins: fileA.md before twin.md.
        put(c.first, "fileA.md", "winner");
        // In one folder the second file needs its own name; in different places it may carry the
        // skill's name, and the first still wins.
        put(c.second, c.first == c.second ? "twin.md" : c.name + ".md", "hidden");
        std::vector<Skill> named;
        for (auto& s : store.load_all())
            if (s.name == c.name) named.push_back(s);
        // Stops the test if the name is listed twice or not at all, as the lines below read the
        // first element.
        ASSERT_EQ(named.size(), 1u) << c.first << c.second;
        const auto& shown = named[0];
        EXPECT_EQ(shown.description, "winner") << c.first << c.second;
        ASSERT_EQ(shown.hides.size(), 1u) << c.first << c.second;
        // A hidden built-in skill has no file to point to, so it is marked "built-in"; otherwise
        // the mark contains the file's name.
        if (c.second == Builtin)
            EXPECT_EQ(shown.hides[0], "built-in");
        else
            EXPECT_NE(shown.hides[0].find(c.first == c.second ? "twin.md" : c.name + ".md"),
                      std::string::npos);
        auto found = store.find(c.name);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->path, shown.path) << c.first << c.second;
        CancelFlag cancel;
        auto ran = RunSkillTool(store).execute({{"name", c.name}}, cancel);
        ASSERT_TRUE(ran) << c.first << c.second;
        EXPECT_NE(ran->find("winner"), std::string::npos) << c.first << c.second;
        // Deleting by the name takes the shown one; the hidden one is then the name's skill.
        ASSERT_TRUE(store.remove(c.name));
        // shown refers to a copy held in named, so its path can still be used after the skill was
        // deleted.
        EXPECT_FALSE(fs::exists(shown.path));
        auto next = store.find(c.name);
        ASSERT_TRUE(next);
        // With the winner gone, the remaining skill hides nothing, so the mark must not linger.
        EXPECT_TRUE(next->hides.empty());
        EXPECT_NE(next->description, "winner");
    }
}

TEST(SkillTools, RunAndInstall) {
    Folders f;
    RunSkillTool run(f.store);
    InstallSkillTool install(f.store);
    CancelFlag cancel;
    // A name that is not a string counts as missing and is not converted.
    EXPECT_EQ(run.execute({{"name", 3}}, cancel).error().text(),
              "Missing required 'name' argument");
    EXPECT_EQ(run.execute({{"name", "review"}, {"arguments", "x"}}, cancel).error().text(),
              "Skill 'review' not found");
    // "User" with a capital is not recognised as the user scope, so the skill goes to the project.
    // The description contains a line that looks like a runAs key.
    auto made = install.execute({{"name", "deploy"},
                                 {"description", "Ship it: carefully # now\nrunAs: subagent"},
                                 {"content", "Step 1"},
                                 {"scope", "User"}},
                                cancel);
    ASSERT_TRUE(made);
    auto path = f.project_dir / "deploy.md";
    EXPECT_EQ(*made, "Skill 'deploy' created at:\n" + path.string() +
                         "\n\nIt is now available for use via `run_skill` or `/skill run deploy`.");
    // The skill runs inline, which shows that the second line of the description did not become a
    // key. The arguments do not appear in the text returned.
    EXPECT_EQ(*run.execute({{"name", "deploy"}, {"arguments", "a"}}, cancel),
              "## Skill: deploy\n\n*Ship it: carefully # now\nrunAs: subagent*\n\n---\nStep 1");
    auto again = install.execute(
        {{"name", "deploy"}, {"description", "d"}, {"content", "c"}, {"scope", "project"}}, cancel);
    // The tool puts its own words before the store's message, so both the action and the cause are
    // shown.
    EXPECT_EQ(again.error().text(),
              "Failed to create skill 'deploy': Skill 'deploy' already exists");
    // An unknown runAs value is written to the file unchanged and is no error; the run below
    // treats the skill as inline. A missing description is written as an empty one.
    ASSERT_TRUE(install.execute(
        {{"name", "plain"}, {"content", "P"}, {"runAs", "fast"}, {"scope", "user"}}, cancel));
    EXPECT_EQ(test::read_file(f.user_dir / "plain.md"),
              "---\nname: plain\ndescription: \nrunAs: fast\n---\n\nP\n");
    EXPECT_EQ(*run.execute({{"name", "plain"}}, cancel), "## Skill: plain\n\n\n\n---\nP");
    ASSERT_TRUE(install.execute({{"name", "sub"},
                                 {"description", "d"},
                                 {"content", "c"},
                                 {"runAs", "subagent"},
                                 {"scope", "user"}},
                                cancel));
    // A subagent skill is not answered with its text. The call returns an error whose text is a
    // marker with the skill's name and description, so a caller has to check for it before
    // reporting a failure. The arguments are not part of it.
    EXPECT_EQ(run.execute({{"name", "sub"}, {"arguments", "zzz"}}, cancel).error().text(),
              "__SKILL_SUBAGENT__::sub::d");
    EXPECT_EQ(install.execute({{"name", "x"}}, cancel).error().text(),
              "Missing required 'content' argument");
    EXPECT_EQ(
        install.execute({{"name", "a b"}, {"content", "c"}}, cancel).error().text(),
        "Failed to create skill 'a b': Invalid skill name 'a b': use letters, digits, _, -, .");
    SkillStore no_root(f.home, std::nullopt, true);
    // No scope is given here, so the project is the default, and a store without a project root
    // has to refuse.
    EXPECT_EQ(
        InstallSkillTool(no_root).execute({{"name", "y"}, {"content", "c"}}, cancel).error().text(),
        "Failed to create skill 'y': Project scope requires a workspace root");
}

}  // namespace
}  // namespace zv::skills

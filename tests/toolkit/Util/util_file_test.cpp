/*
 * Checks path resolution as pure text and file operations against a real temporary tree. The path
 * tests feed tables of inputs to the resolver, first confined to a base directory and then with
 * parent access allowed. The remaining tests share a fixture that makes a fresh directory before
 * each test and deletes it afterwards, so they may create files and links freely. Several of them
 * use one toolkit call to set up or verify another, so a broken save can also show up as a scan or
 * delete failure.
 */
#include "toolkit/Util/File.h"
#include "toolkit/Util/util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

using namespace toolkit;

// Without the third argument, ".." can't climb above the base: surplus steps are dropped and the
// rest of the path is kept. So "a/../../b" in "/www/html/" enters a, leaves it, ignores the second
// "..", and ends at "/www/html/b".
TEST(UtilAbsolutePath, ConfinedToTheCurrentPath) {
    struct Case {
        std::string path, current, want;
    };
    const Case cases[] = {
        {"index.html", "/www/", "/www/index.html"},
        {"/index.html", "/www", "/www/index.html"}, // a leading '/' means the root of current_path
        {"a/./b//c", "/www/", "/www/a/b/c"},
        {"a/b/../c", "/www/", "/www/a/c"},
        {"../etc/passwd", "/www/", "/www/etc/passwd"},
        {"../../../../etc/passwd", "/www/", "/www/etc/passwd"},
        {"/../secret", "/www/", "/www/secret"},
        {"a/../../b", "/www/html/", "/www/html/b"},
        {"..", "/www/", "/www"},
        {"snap/", "/www/", "/www/snap/"},
        {"", "/www/", "/www/"},
        {"x", "/www/../srv/", "/srv/x"},      // the base itself is normalised first
        {"..%2f..", "/www/", "/www/..%2f.."}, // decoding is the caller's business
        {"x", "/", "/x"},
        {"../x", "/", "/x"},
        {"x", "rel/dir", "rel/dir/x"},
        {"../../x", "rel/dir", "rel/dir/x"},
    };
    for (const auto &c : cases) {
        std::string got = File::absolutePath(c.path, c.current);
        EXPECT_EQ(got, c.want) << "\"" << c.path << "\" in \"" << c.current << "\"";
        // A second check that doesn't rely on the expected text: the result must be the base
        // itself or lie below it. Relative bases are left out. Resolving an empty path gives the
        // normalised base, so "/www/../srv/" is compared as "/srv".
        if (c.current[0] == '/') {
            std::string root = File::absolutePath("", c.current);
            // Trailing slashes are removed, but a lone "/" must survive, hence the size test.
            while (root.size() > 1 && root.back() == '/') {
                root.pop_back();
            }
            // The added "/" makes the prefix end at a component boundary; without it "/www2/x"
            // would pass as being inside "/www".
            EXPECT_TRUE(got == root || start_with(got, root == "/" ? root : root + "/")) << got;
        }
    }
}

// With the third argument true, ".." may leave the base and a leading "/" means the filesystem
// root. An absolute base stops at "/", while a relative one keeps what it can't resolve:
// "../../../x" in "rel/dir" uses two steps to cancel dir and rel, leaving "../x".
TEST(UtilAbsolutePath, ParentAccessWhenAllowed) {
    struct Case {
        std::string path, current, want;
    };
    const Case cases[] = {
        {"../etc/passwd", "/www/", "/etc/passwd"}, {"/abs/file", "/www/", "/abs/file"},
        {"../../../../x", "/www/", "/x"},          {"../../x", "rel/dir", "x"},
        {"../../../x", "rel/dir", "../x"},         {"a/../b/", "/www/", "/www/b/"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(File::absolutePath(c.path, c.current, true), c.want) << c.path << " in " << c.current;
    }
    // An empty current path means the program's directory.
    EXPECT_EQ(File::absolutePath("conf.ini", ""), exeDir() + "conf.ini");
}

class FileTree : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qx_file_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // The trailing slash lets tests append relative names directly, and the scan test relies
        // on it when it cuts the root off reported paths.
        _root = std::string(tmpl) + "/";
    }
    void TearDown() override { File::delete_file(_root); }
    std::string _root;
};

TEST_F(FileTree, CreateSaveLoadAndSize) {
    std::string file = _root + "a/b/c/data.bin";
    EXPECT_FALSE(File::fileExist(file));
    // The explicit length keeps the embedded NUL, which a plain literal conversion would cut at.
    // With the padding the file holds 100008 bytes.
    std::string data("bin\0ary\n", 8);
    data += std::string(100000, 'z');
    ASSERT_TRUE(File::saveFile(data, file)); // creates a/b/c/
    EXPECT_TRUE(File::is_dir(_root + "a/b/c"));
    EXPECT_TRUE(File::fileExist(file));
    // A directory doesn't count as an existing file, and below, a file doesn't count as a
    // directory.
    EXPECT_FALSE(File::fileExist(_root + "a/b"));
    EXPECT_FALSE(File::is_dir(file));
    EXPECT_EQ(File::loadFile(file), data);
    EXPECT_EQ(File::fileSize(file), data.size());
    EXPECT_EQ(File::fileSize(_root + "missing"), 0u);
    EXPECT_EQ(File::loadFile(_root + "missing"), "");

    FILE *fp = fopen(file.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    // The stream is moved to offset 8 to tell the two sizes apart: the plain call still reports
    // 100008, while the flag asks for what is left, 100000.
    fseek(fp, 8, SEEK_SET);
    EXPECT_EQ(File::fileSize(fp), data.size());
    EXPECT_EQ(File::fileSize(fp, true), data.size() - 8);
    fclose(fp);
    EXPECT_EQ(File::fileSize((FILE *)nullptr), 0u);

    FILE *created = File::create_file(_root + "x/y/new.txt", "wb");
    ASSERT_NE(created, nullptr);
    fputs("hi", created);
    fclose(created);
    EXPECT_EQ(File::loadFile(_root + "x/y/new.txt"), "hi");
    EXPECT_EQ(File::create_file("", "wb"), nullptr);
    EXPECT_TRUE(File::create_path(_root + "p/q/", 0755));
    EXPECT_TRUE(File::is_dir(_root + "p/q"));
    // A file in the way of a directory.
    EXPECT_FALSE(File::create_path(file + "/sub/x", 0755));
    // Saving has to create the parents first, which can't work when one of them is a regular file.
    EXPECT_FALSE(File::saveFile("x", file + "/sub/x"));
}

// These paths need not exist. A trailing slash doesn't count as an extra level, and a bare name
// yields an empty string, not "./".
TEST_F(FileTree, ParentDir) {
    EXPECT_EQ(File::parentDir("/a/b/c"), "/a/b/");
    EXPECT_EQ(File::parentDir("/a/b/c/"), "/a/b/");
    EXPECT_EQ(File::parentDir("a/b"), "a/");
    EXPECT_EQ(File::parentDir("/a"), "/");
    EXPECT_EQ(File::parentDir("file"), "");
}

TEST_F(FileTree, ScanDirWithAndWithoutSubdirectoriesAndHiddenFiles) {
    ASSERT_TRUE(File::saveFile("1", _root + "one.txt"));
    ASSERT_TRUE(File::saveFile("2", _root + "sub/two.txt"));
    ASSERT_TRUE(File::saveFile("3", _root + "sub/deeper/three.txt"));
    ASSERT_TRUE(File::saveFile("h", _root + ".hidden"));
    // A link back to the root must not make the scan loop.
    ASSERT_EQ(symlink(_root.c_str(), (_root + "sub/loop").c_str()), 0);

    // Reduces a scan to names relative to the root, with "/" marking directories. A set is used
    // because directory order is unspecified; it would also hide an entry reported twice.
    auto scan = [&](bool enter, bool hidden) {
        std::set<std::string> seen;
        File::scanDir(
            _root,
            [&](const std::string &path, bool isDir) {
                seen.insert(path.substr(_root.size()) + (isDir ? "/" : ""));
                return true;
            },
            enter, hidden);
        return seen;
    };
    EXPECT_EQ(scan(false, false), (std::set<std::string>{"one.txt", "sub/"}));
    EXPECT_EQ(scan(false, true), (std::set<std::string>{"one.txt", "sub/", ".hidden"}));
    // The link is reported as a directory but nothing below it appears, which shows it was not
    // entered.
    EXPECT_EQ(scan(true, false), (std::set<std::string>{"one.txt", "sub/", "sub/two.txt", "sub/deeper/",
                                                        "sub/deeper/three.txt", "sub/loop/"}));
    // Returning false must end the whole scan, nested levels included, so one call is expected
    // although several entries exist.
    int calls = 0;
    File::scanDir(
        _root,
        [&](const std::string &, bool) {
            ++calls;
            return false; // stop at once
        },
        true, true);
    EXPECT_EQ(calls, 1);
    File::scanDir(_root + "missing", [&](const std::string &, bool) { return true; });
}

TEST_F(FileTree, DeleteFilesTreesAndEmptyParents) {
    ASSERT_TRUE(File::saveFile("1", _root + "keep/keep.txt"));
    ASSERT_TRUE(File::saveFile("2", _root + "keep/a/b/c/leaf.txt"));
    ASSERT_TRUE(File::saveFile("3", _root + "tree/x/y.txt"));
    ASSERT_TRUE(File::saveFile("4", _root + "outside.txt"));
    ASSERT_EQ(symlink((_root + "outside.txt").c_str(), (_root + "tree/link").c_str()), 0);

    // A directory goes with its content; a link inside is removed, not followed.
    EXPECT_EQ(File::delete_file(_root + "tree"), 0);
    EXPECT_FALSE(File::is_dir(_root + "tree"));
    EXPECT_TRUE(File::fileExist(_root + "outside.txt"));

    // Emptied parents go too, up to the first one that still holds something.
    EXPECT_EQ(File::delete_file(_root + "keep/a/b/c/leaf.txt", true, true), 0);
    EXPECT_FALSE(File::is_dir(_root + "keep/a"));
    EXPECT_TRUE(File::fileExist(_root + "keep/keep.txt"));

    ASSERT_TRUE(File::saveFile("5", _root + "one/two/f"));
    // With the last flag false the climb stops after one level: two is removed, and one stays
    // although it is now empty.
    EXPECT_EQ(File::delete_file(_root + "one/two/f", true, false), 0);
    EXPECT_FALSE(File::is_dir(_root + "one/two"));
    EXPECT_TRUE(File::is_dir(_root + "one"));

    EXPECT_EQ(File::delete_file(_root + "missing"), -1);
    EXPECT_EQ(File::delete_file(""), -1);
}

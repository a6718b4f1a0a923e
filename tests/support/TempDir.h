#ifndef CORVANE_TESTS_TEMPDIR_H
#define CORVANE_TESTS_TEMPDIR_H

#include <string>

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir
{
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&)            = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string        File(const std::string& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
};

// Sets (or, with a null value, unsets) an environment variable for a scope.
class ScopedEnv
{
  public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&)            = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string m_name;
    std::string m_old;
    bool        m_hadold;
};

// A temporary directory that is $HOME for the scope (the log directory lives there).
class TempHome
{
  public:
    TempHome() : m_env("HOME", m_dir.Path().c_str()) {}
    const std::string& Path() const { return m_dir.Path(); }
    std::string        LogDir() const { return m_dir.Path() + "/.corvane/"; }

  private:
    TempDir   m_dir;
    ScopedEnv m_env;
};

std::string ReadFile(const std::string& path);
bool        WriteFile(const std::string& path, const std::string& content);
bool        FileExists(const std::string& path);
// Removes path and everything under it; a missing path is no error.
void        RemoveTree(const std::string& path);

#endif

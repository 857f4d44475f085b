// The RINEX files of one conversion, taken from RTKLIB's converter through pipes. The
// converter writes its files with stdio and never looks at a write's result, so a full
// disk left a cut file that passed for a whole one. Here it writes into a pipe, and every
// byte reaches the disk through writes that are checked: a file is put in place only when
// it was written whole, and otherwise the old one stays as it was.
#pragma once

#include <string>
#include <thread>

// A private folder for the pipes of one conversion, removed with what is left in it: in
// the temporary folder, or where there is none, hidden in fallback (a folder path ending
// in the separator).
class RinexPipeFolder {
public:
    explicit RinexPipeFolder(const std::string& fallback);
    ~RinexPipeFolder();
    RinexPipeFolder(const RinexPipeFolder&) = delete;
    RinexPipeFolder& operator=(const RinexPipeFolder&) = delete;
    bool made() const { return !m_path.empty(); }
    // The path of a pipe in it (empty when the folder could not be made).
    std::string Path(const std::string& name) const;

private:
    std::string m_path;
};

// One output file of the converter: its pipe, the thread that reads it and the hidden
// files beside the target that take its bytes. Used by one conversion thread.
class RinexOutput {
public:
    // target: the RINEX file; pipePath: where the converter is told to write.
    RinexOutput(std::string target, std::string pipePath);
    ~RinexOutput();
    RinexOutput(const RinexOutput&) = delete;
    RinexOutput& operator=(const RinexOutput&) = delete;

    // Makes the pipe and starts reading it. False when that cannot be done.
    bool Start();
    // The path to hand the converter (it stays valid while this object lives).
    char* PipePath() { return m_pipe.data(); }

    enum class Result {
        Untouched,  // the converter never opened the file: the target stays as it is
        Removed,    // it found nothing to write and removed its file: so goes the target
        Ready,      // written whole, with CR LF line ends, into a synced file beside the target
        Failed,     // something could not be read or written: the target stays as it is
    };
    // Once the converter has returned: ends the reading and makes the file ready.
    Result Finish();
    // Puts a ready file in place of the target, or removes the target the converter
    // removed. False when that fails.
    bool Commit();

private:
    void ReadPipe();
    // Takes a piece of the converter's bytes: CR LF line ends into out, and what the
    // header written again at the end needs (see PutHeaderBack).
    void Take(const char* p, size_t n, std::string& out);
    void EndLine();
    bool PutHeaderBack();

    std::string m_target;
    std::string m_pipe;
    std::string m_readyPath;  // the file being made, hidden beside the target
    int m_rd = -1;     // the pipe's read end
    int m_ready = -1;  // the file being made
    bool m_started = false;
    bool m_finished = false;
    Result m_result = Result::Failed;
    std::thread m_reader;

    // Written by the reader, read once it has ended. Offsets count the converter's bytes
    // (lf) or the bytes written (crlf), which hold a CR more for every LF given one.
    unsigned long long m_bytes = 0;
    unsigned long long m_crlfBytes = 0;
    bool m_readFailed = false;
    bool m_writeFailed = false;
    char m_prev = '\0';          // the last byte taken
    std::string m_front;          // the first bytes, as they came
    std::string m_firstLine;      // the header's first line, without its LF, once known
    std::string m_line;           // the first line being taken (its first bytes)
    bool m_lineSame = false;      // the line being taken begins as the first line does
    unsigned long long m_lineLen = 0;
    unsigned long long m_lineLf = 0, m_lineCrlf = 0;  // where it starts
    // The last line equal to the first one after the start, where the header written
    // again begins, and the bytes from it on (while they stay few).
    bool m_again = false;
    unsigned long long m_againLf = 0, m_againCrlf = 0;
    std::string m_againBytes;
    bool m_againWhole = false;
};

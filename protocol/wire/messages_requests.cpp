// Request fields and reply parsing of the build, compile, login and
// server-function requests.
#include "messages_requests.h"

#include "message_ids.h"

namespace korvo {
namespace lib_base {

// ------------------------------------------------------- MessageDbgPswAdm

MessageDbgPswAdm::MessageDbgPswAdm(MshandleC c, const std::string& environment_,
                                   const std::string& user_, const std::string& password_)
    : TSendMessage(c, Msmsg(kIdDbgPswAdm), true),
      environment(environment_),
      user(user_),
      password(password_) {}

void MessageDbgPswAdm::writeInStream(std::ostream& os) const {
  TMessage::writeInStream(os);
  writeString(os, environment);
  writeString(os, user);
  writeString(os, password);
}

void MessageDbgPswAdm::readFromStream(std::istream& is) {
  // A success reply carries an extra byte and then the result text; a failure carries only the
  // error text. After a failure, result keeps its previous value, and after a success, error does.
  status = readBool(is);
  if (status) {
    extra = static_cast<char>(readByte(is));
    result = ReadMsString(is);
  } else {
    error = ReadMsString(is);
  }
}

// --------------------------------------------------- MessageDbgStartBuild

MessageDbgStartBuild::MessageDbgStartBuild(MshandleC c, const std::string& environment_,
                                           const MsDateTime& time_, int32_t buildType_,
                                           int32_t defragFlag_)
    : TSendMessage(c, Msmsg(kIdDbgStartBuild), true),
      environment(environment_),
      time(time_),
      buildType(buildType_),
      defragFlag(defragFlag_) {}

void MessageDbgStartBuild::writeInStream(std::ostream& os) const {
  TMessage::writeInStream(os);
  writeString(os, environment);
  writeDateTime(os, time);
  WriteInt(os, buildType.getValue());
  WriteInt(os, defragFlag.getValue());
}

void MessageDbgStartBuild::readFromStream(std::istream& is) {
  // Unlike most replies here, the message text and both integers are read whatever the status. The
  // integers go through MsInt's stream extraction.
  status = readBool(is);
  message = ReadMsString(is);
  is >> value1 >> value2;
}

// ----------------------------------------------------- MessageDbgEndBuild

MessageDbgEndBuild::MessageDbgEndBuild(MshandleC c)
    : TSendMessage(c, Msmsg(kIdDbgEndBuild), true) {}

void MessageDbgEndBuild::writeInStream(std::ostream& os) const {
  TMessage::writeInStream(os);
  // The request body is a single zero byte after the header.
  writeByte(os, 0);
}

// The reply carries no fields that are parsed.
void MessageDbgEndBuild::readFromStream(std::istream&) {}

// ------------------------------------------------------ source requests

MessageSourceBase::MessageSourceBase(MshandleC c, Msmsg id, const std::string& name_,
                                     const MsDateTime& time_, const MsuInt& checksum_,
                                     boost::asio::streambuf* content_)
    : TSendMessage(c, id, true), name(name_), time(time_), checksum(checksum_), content(content_) {}

void MessageSourceBase::writeInStream(std::ostream& os) const {
  TMessage::writeInStream(os);
  writeString(os, name);
  writeDateTime(os, time);
  writeMsuInt(os, checksum);
  // A null content is sent as the int 0 in the place where the buffer would go. A non-null content
  // must still be valid when writeInStream runs.
  if (content != nullptr) {
    WriteBuffer(os, *content);
  } else {
    WriteInt(os, 0);
  }
}

// The three source requests differ only in their id and in how they parse the reply; all three
// write through MessageSourceBase.
MessageDbgCompile::MessageDbgCompile(MshandleC c, const std::string& name_, const MsDateTime& time_,
                                     const MsuInt& checksum_, boost::asio::streambuf* content_)
    : MessageSourceBase(c, Msmsg(kIdDbgCompile), name_, time_, checksum_, content_) {}

void MessageDbgCompile::readFromStream(std::istream& is) {
  // The compile reply is status, an integer, the answer text and a second integer, all read
  // whatever the status.
  status = readBool(is);
  is >> code1;
  answer = ReadMsString(is);
  is >> code2;
}

MessageDbgCompile4gl::MessageDbgCompile4gl(MshandleC c, const std::string& name_,
                                           const MsDateTime& time_, const MsuInt& checksum_,
                                           boost::asio::streambuf* content_)
    : MessageSourceBase(c, Msmsg(kIdDbgCompile4gl), name_, time_, checksum_, content_) {}

void MessageDbgCompile4gl::readFromStream(std::istream& is) {
  // The reply is the status followed by the answer text, both always read.
  status = readBool(is);
  answer = ReadMsString(is);
}

MessageDbgSaveRes::MessageDbgSaveRes(MshandleC c, const std::string& name_, const MsDateTime& time_,
                                     const MsuInt& checksum_, boost::asio::streambuf* content_)
    : MessageSourceBase(c, Msmsg(kIdDbgSaveRes), name_, time_, checksum_, content_) {}

void MessageDbgSaveRes::readFromStream(std::istream& is) {
  // This has the same reply layout as the 4GL compile.
  status = readBool(is);
  answer = ReadMsString(is);
}

// --------------------------------------------------- MessageDbgIsCompiled

MessageDbgIsCompiled::MessageDbgIsCompiled(MshandleC c, const std::string& name_,
                                           const MsuInt& checksum_)
    : TSendMessage(c, Msmsg(kIdDbgIsCompiled), true), name(name_), checksum(checksum_) {}

void MessageDbgIsCompiled::writeInStream(std::ostream& os) const {
  TMessage::writeInStream(os);
  // Only the name and the checksum are sent; no time or content goes with them.
  writeString(os, name);
  writeMsuInt(os, checksum);
}

void MessageDbgIsCompiled::readFromStream(std::istream& is) { compiled = readBool(is); }

// ---------------------------------------------------- MessageDbgDefragRpo

MessageDbgDefragRpo::MessageDbgDefragRpo(MshandleC c)
    : TSendMessage(c, Msmsg(kIdDbgDefragRpo), true) {}

void MessageDbgDefragRpo::writeInStream(std::ostream& os) const {
  TMessage::writeInStream(os);
  os << flag;  // formatted output: the digit '0' or '1'
}

void MessageDbgDefragRpo::readFromStream(std::istream& is) {
  status = readBool(is);
  // The error text follows only a failed status. On success, errorText keeps whatever it held
  // before.
  if (!status) errorText = ReadMsString(is);
}

// -------------------------------------------------- MessageDbgGetCompPars

MessageDbgGetCompPars::MessageDbgGetCompPars(MshandleC c)
    : TSendMessage(c, Msmsg(kIdDbgGetCompPars), true) {}

// The request is the header alone.
void MessageDbgGetCompPars::writeInStream(std::ostream& os) const { TMessage::writeInStream(os); }

void MessageDbgGetCompPars::readFromStream(std::istream& is) {
  status = readBool(is);
  // The parameters text is read even when the status is false.
  params = ReadMsString(is);
}

// ------------------------------------------------------- MessageDbgTmpDir

MessageDbgTmpDir::MessageDbgTmpDir(MshandleC c, const std::string& environment_)
    : TSendMessage(c, Msmsg(kIdDbgTmpDir), true), environment(environment_) {}

void MessageDbgTmpDir::writeInStream(std::ostream& os) const {
  TMessage::writeInStream(os);
  writeString(os, environment);
}

// The reply is just the directory text, with no status before it.
void MessageDbgTmpDir::readFromStream(std::istream& is) { dir = ReadMsString(is); }

// ----------------------------------------------------- MessageDbgFileCopy

MessageDbgFileCopy::MessageDbgFileCopy(MshandleC c, const std::string& source_,
                                       const std::string& target_, bool flag_)
    : TSendMessage(c, Msmsg(kIdDbgFileCopy), true), source(source_), target(target_), flag(flag_) {}

void MessageDbgFileCopy::writeInStream(std::ostream& os) const {
  TMessage::writeInStream(os);
  writeString(os, source);
  writeString(os, target);
  // The flag is sent as one byte, 1 or 0. The reply is a single bool stored in copied.
  writeByte(os, flag ? 1 : 0);
}

void MessageDbgFileCopy::readFromStream(std::istream& is) { copied = readBool(is); }

// ------------------------------------------------------ MessageDbgIniRead

MessageDbgIniRead::MessageDbgIniRead(MshandleC c) : TSendMessage(c, Msmsg(kIdDbgIniRead), true) {}

void MessageDbgIniRead::writeInStream(std::ostream& os) const { TMessage::writeInStream(os); }

void MessageDbgIniRead::readFromStream(std::istream& is) {
  status = readBool(is);
  // The ini text is present only after a true status. On failure, ini keeps its previous value.
  if (status) ini = ReadMsString(is);
}

// --------------------------------------------------- MessageExecPlexaFunc

MessageExecPlexaFunc::MessageExecPlexaFunc(MshandleC c, const std::string& function_,
                                           const std::string& environment_)
    : TSendMessage(c, Msmsg(kIdExecPlexaFunc), true),
      function(function_),
      environment(environment_) {}

// Parameters are sent in the order they were added; duplicates are kept.
void MessageExecPlexaFunc::addParam(const std::string& param) { parameters.push_back(param); }

void MessageExecPlexaFunc::writeInStream(std::ostream& os) const {
  TMessage::writeInStream(os);
  // The environment precedes the function name on the wire, the reverse of the constructor's
  // argument order.
  writeString(os, environment);
  writeString(os, function);
  // The count goes first, then each parameter as a 'C' byte and its text. For two parameters "a"
  // and "b", the body is 2, 'C', "a", 'C', "b".
  WriteInt(os, static_cast<int32_t>(parameters.size()));
  for (const std::string& p : parameters) {
    writeByte(os, 'C');
    writeString(os, p);
  }
}

void MessageExecPlexaFunc::readFromStream(std::istream& is) {
  // On success, a type byte and the result text follow; on failure, only the error text follows.
  status = readBool(is);
  if (status) {
    resultType = static_cast<char>(readByte(is));
    result = ReadMsString(is);
  } else {
    errorText = ReadMsString(is);
  }
}

}  // namespace lib_base
}  // namespace korvo

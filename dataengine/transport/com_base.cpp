#include "dataengine/transport/com_base.h"

CComBase::~CComBase() = default;

bool CComBase::SendReadCmd(int, int, int, int) { return true; }

bool CComBase::SendWriteCmd(int, int, int, int) { return true; }

IFieldDriver::~IFieldDriver() = default;

void IFieldDriver::SetLogSession(Zaftdatalink::CLogDBAccess*) {}

bool IFieldDriver::SetValue(const std::wstring&, double) { return false; }

bool IFieldDriver::UpdatePointValue(const std::wstring&, double) { return false; }

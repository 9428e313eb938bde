// The service framework in one include.
#pragma once

#include "platform/plinth/app.h"
#include "platform/plinth/exception.h"
#include "platform/plinth/file.h"
#include "platform/plinth/log.h"
#include "platform/plinth/object.h"
#include "platform/plinth/process.h"
#include "platform/plinth/serverSocket.h"
#include "platform/plinth/stream.h"
#include "platform/plinth/stringUtil.h"
#include "platform/plinth/sync.h"
#include "platform/plinth/systemFactory.h"
#include "platform/plinth/threadPool.h"
#include "platform/plinth/xmlConfig.h"

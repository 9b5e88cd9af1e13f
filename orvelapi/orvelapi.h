// Everything the program uses of the service client: the client and its
// records, the JSON reader and writer (free-form values, indented output,
// the toolkit for the program's own records), base64 and the HTTP setup.
#pragma once

#include "orvelapi/base64.h"
#include "orvelapi/client.h"
#include "orvelapi/context.h"
#include "orvelapi/curl_doer.h"
#include "orvelapi/error.h"
#include "orvelapi/json_reader.h"
#include "orvelapi/json_value.h"
#include "orvelapi/json_writer.h"
#include "orvelapi/model_json.h"
#include "orvelapi/models.h"
#include "orvelapi/responses.h"

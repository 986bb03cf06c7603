# Where the model comes from and what its files hash to. The defaults are placeholders that no
# published file matches, kept for development builds; a release (PENDREL_RELEASE) must set the
# real values (see README.md in this folder). Also run as a script by the tests.
set(pendrel_model_settings "")
macro(pendrel_model_setting variable placeholder description)
  set(${variable} "${placeholder}" CACHE STRING "${description}")
  list(APPEND pendrel_model_settings ${variable})
  set(${variable}_PLACEHOLDER "${placeholder}")
endmacro()

set(zeros_40 "0000000000000000000000000000000000000000")
set(zeros_64 "${zeros_40}000000000000000000000000")
pendrel_model_setting(PENDREL_MODEL_SERVICE_HOST "model-service.invalid"
  "Host of the first model-hosting service")
pendrel_model_setting(PENDREL_MODEL_HUB_HOST "model-hub.invalid" "Host of the model hub")
pendrel_model_setting(PENDREL_MODEL_HUB_REVISION "${zeros_40}"
  "Pinned model hub revision: 40 lowercase hexadecimal digits")
pendrel_model_setting(PENDREL_MODEL_TOKENIZER_SHA256 "${zeros_64}" "SHA-256 of tokenizer.json")
pendrel_model_setting(PENDREL_MODEL_ENCODER_SHA256 "${zeros_64}"
  "SHA-256 of onnx/encoder_model_quantized.onnx")
pendrel_model_setting(PENDREL_MODEL_DECODER_SHA256 "${zeros_64}"
  "SHA-256 of onnx/decoder_model_quantized.onnx")

if(PENDREL_RELEASE)
  set(unset_settings "")
  foreach(variable IN LISTS pendrel_model_settings)
    if("${${variable}}" STREQUAL "${${variable}_PLACEHOLDER}")
      list(APPEND unset_settings ${variable})
    endif()
  endforeach()
  if(unset_settings)
    list(JOIN unset_settings ", " unset_text)
    message(FATAL_ERROR "A release build (PENDREL_RELEASE=ON) needs the real model sources and "
      "digests, but these still hold their development placeholders: ${unset_text}. "
      "model_store/README.md says how to set them.")
  endif()
endif()

# The values become parts of addresses and digests: refuse anything that is not of that form.
function(pendrel_require_hex variable digits)
  string(LENGTH "${${variable}}" length)
  if(NOT length EQUAL digits OR NOT "${${variable}}" MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "${variable} must be ${digits} lowercase hexadecimal digits")
  endif()
endfunction()
foreach(host PENDREL_MODEL_SERVICE_HOST PENDREL_MODEL_HUB_HOST)
  if(NOT "${${host}}" MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
    message(FATAL_ERROR "${host} must be a host name, optionally with a port")
  endif()
endforeach()
pendrel_require_hex(PENDREL_MODEL_HUB_REVISION 40)
pendrel_require_hex(PENDREL_MODEL_TOKENIZER_SHA256 64)
pendrel_require_hex(PENDREL_MODEL_ENCODER_SHA256 64)
pendrel_require_hex(PENDREL_MODEL_DECODER_SHA256 64)

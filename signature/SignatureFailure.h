#pragma once

// Why a release was refused: one kind per way to fail, so front ends decide
// on the kind and put its code in JSON and the log, never match the words.
enum class SignatureFailure {
    None,
    // The trust store
    KeyUnreadable, // a key file given by name is missing or unreadable, or a key folder cannot be listed
    KeyMalformed,  // a key file is not minisign public keys (or is too large to be)
    KeyConflict,   // two key files hold different keys under one key id
    NoTrustedKey,  // a signature is required, but there is no trusted key to check it with
    // The signature file beside the update file
    SignatureMissing,    // there is none
    SignatureUnreadable, // something has its name, but it cannot be read as a regular file
    SignatureTooLarge,   // larger than kSignatureFileLimit
    SignatureMalformed,  // not exactly minisign's signature format
    // What the signature says
    SignatureUntrusted,      // made with a key that is not a trusted one
    SignatureInvalid,        // the update file is not the one signed (changed after signing, or another file)
    SignatureCommentInvalid, // the file is as signed, the trusted comment was changed
};

// A stable code for JSON and the log ("signature_missing"); empty for None.
inline const char* SignatureFailureCode(SignatureFailure failure)
{
    switch (failure) {
    case SignatureFailure::None: return "";
    case SignatureFailure::KeyUnreadable: return "key_unreadable";
    case SignatureFailure::KeyMalformed: return "key_malformed";
    case SignatureFailure::KeyConflict: return "key_conflict";
    case SignatureFailure::NoTrustedKey: return "no_trusted_key";
    case SignatureFailure::SignatureMissing: return "signature_missing";
    case SignatureFailure::SignatureUnreadable: return "signature_unreadable";
    case SignatureFailure::SignatureTooLarge: return "signature_too_large";
    case SignatureFailure::SignatureMalformed: return "signature_malformed";
    case SignatureFailure::SignatureUntrusted: return "signature_untrusted";
    case SignatureFailure::SignatureInvalid: return "signature_invalid";
    case SignatureFailure::SignatureCommentInvalid: return "signature_comment_invalid";
    }
    return "";
}
